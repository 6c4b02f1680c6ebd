#pragma once

#include "permission_policy.hpp"
#include "store/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The state of one chat bound to an agent process.
enum class SessionState : std::uint8_t { idle, connecting, ready, streaming, awaiting_permission, disconnected };

// "idle", "connecting", "ready", "streaming", "awaiting_permission", "disconnected".
[[nodiscard]] std::string_view session_state_wire_text(SessionState state);
// "Idle", "Connecting", "Ready", "Streaming", "AwaitingPermission", "Disconnected".
[[nodiscard]] std::string_view session_state_log_text(SessionState state);

enum class SessionErrorCode : std::uint8_t {
    cli_not_found,
    auth_failed,
    network_provider,
    agent_crashed,
    quota_exceeded,
    connect_failed,
    process_limit,
    cli_too_old,
    sandbox_blocked,
};

// "CLI_NOT_FOUND" … "SANDBOX_BLOCKED".
[[nodiscard]] std::string_view session_error_code_text(SessionErrorCode code);

struct SessionError {
    SessionErrorCode code = SessionErrorCode::connect_failed;
    std::string message;

    bool operator==(SessionError const&) const = default;
};

// The state of one chat as the front end sees it (session://state, session://runtime).
struct SessionStateView {
    std::optional<std::string> session_id;
    std::optional<std::string> agent_session_id;
    SessionState state = SessionState::idle;
    std::optional<SessionError> last_error;
    std::optional<std::string> streaming_message_id;
    std::string backend;
    std::optional<std::string> model_id;
    std::optional<std::string> project_path;
    std::string title;

    bool operator==(SessionStateView const&) const = default;
};

// Always the nine keys, in order; absent values as null.
[[nodiscard]] nlohmann::ordered_json session_state_to_json(SessionStateView const& view);

// The in-memory state of one chat bound to an agent process. Only the fields in use so far;
// the connect, turn and stream code adds the rest.
struct SessionRuntime {
    std::string session_id;
    std::string process_id;
    SessionMeta meta; // the chat's record; the view's title and agentSessionId come from it
    std::string backend = "pelmor_agent_stdio";
    std::optional<std::string> model_id;
    std::optional<std::string> effort;
    std::optional<std::string> mode;
    std::optional<std::string> project_path;
    PermissionPolicy permission_policy = PermissionPolicy::ask;
    std::optional<SessionError> last_error;
    SessionState state = SessionState::idle;
    std::optional<std::string> streaming_message_id;
    std::optional<std::string> turn_id;
};

// The view of one runtime, built while the caller holds the lock that guards it.
[[nodiscard]] SessionStateView runtime_state_view(SessionRuntime const& runtime);

// "mock_acp" when the in-process mock agent is switched on (PELMOR_GUI_ACP=mock), else
// "pelmor_agent_stdio".
[[nodiscard]] std::string default_backend();

} // namespace pelmor
