#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace pelmor {

// The codes a chat's error carries, in their fixed order.
enum class SessionErrorCode {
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

// The error record of a chat: a machine-readable code and the text shown to the user.
struct SessionError {
    SessionErrorCode code = SessionErrorCode::agent_crashed;
    std::string message;
    bool operator==(SessionError const&) const = default;
};

// "CLI_NOT_FOUND", "AUTH_FAILED", ...
[[nodiscard]] std::string_view session_error_code_text(SessionErrorCode code);

// {"code": "...", "message": "..."}
[[nodiscard]] nlohmann::json session_error_json(SessionError const& error);

namespace acp {

    // True when the text shows that the agent's sandbox could not be set up.
    [[nodiscard]] bool classify_sandbox_error(std::string_view text);

    // Sorts a free error text into a SessionError by fixed key phrases; the message is the
    // text unchanged. Used for failed turns and late error responses.
    [[nodiscard]] SessionError session_error_from_text(std::string_view text);

} // namespace acp
} // namespace pelmor
