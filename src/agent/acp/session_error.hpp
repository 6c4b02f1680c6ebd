#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor {

// Why a chat could not reach or keep its agent, as the page shows it.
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
