#pragma once

#include "account/membership_session.hpp"
#include "agent/config/cli_auth.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Signing in to the maker's account service: the device code approved in the browser (one at a
// time, cancellable), identifier and password, and signing out. The flows save the session;
// the caller runs the completion steps and recycles the agents.
namespace pelmor {

struct LoginMethodResult {
    bool ok = false;
    std::string method;
    std::string message;
    std::optional<std::string> device_url;
    std::optional<std::string> device_code;
    std::optional<AuthStatus> profile;
    bool timed_out = false;
};

[[nodiscard]] nlohmann::ordered_json login_result_to_json(LoginMethodResult const& result);

// "password" for that text in any case with blanks around it; "device" for everything else.
[[nodiscard]] std::string normalised_login_method(std::optional<std::string> const& method);

// The classification of one poll reply.
struct PollPending {
    std::uint64_t interval_secs;
};
struct PollRetry {
    std::string error;
};
struct PollExpired { };
struct PollDenied { };
struct PollFailed {
    std::string error;
};
struct PollApproved {
    MembershipSession session;
};
using DevicePollOutcome = std::variant<PollPending, PollRetry, PollExpired, PollDenied, PollFailed, PollApproved>;
[[nodiscard]] DevicePollOutcome classify_device_poll(int http_status, nlohmann::json const& reply);

// How long a device sign-in waits: PELMOR_GUI_LOGIN_TIMEOUT_SECS (default 120) bounded by the
// larger of the code's lifetime and 60 s.
[[nodiscard]] std::chrono::seconds device_login_budget(std::uint64_t expires_in);

// The whole device sign-in (account_login without its completion steps): refuses a second one
// while one runs.
[[nodiscard]] boost::asio::awaitable<LoginMethodResult> run_device_login(std::optional<std::string> method);

// Wakes the running device sign-in's waits and ends its request in flight; it answers
// "Login cancelled". Without one running, nothing happens.
void cancel_device_login();

// Always fails: "verification code is empty" or the no-active-login text.
[[nodiscard]] Result<void> submit_login_code(std::string_view code);

// The password sign-in up to its saved session and profile (blocks on the request).
[[nodiscard]] LoginMethodResult run_password_login(std::string_view identifier, std::string_view password);

// After a signed-in answer: the agent-home copy and the automatic snapshot (blocks).
void complete_sign_in();

// Sign-out without the recycle: logout requests, clearing, the status left (blocks).
[[nodiscard]] AuthStatus sign_out_locally();

} // namespace pelmor
