/*
 * Signs a user in to and out of the membership service over two routes that meet in saved_outcome,
 * which stores the session before success is reported. The device route claims one process-wide
 * slot, asks for a pair of codes, opens the verification page, then polls until a final answer, a
 * cancel or the deadline. Its requests run through run_blocking, so the coroutine is suspended
 * meanwhile, and it looks at the run's cancel flag after each of them. A cancel finds the run
 * through the slot, under the slot's mutex. Password sign-in and sign-out stay outside that slot
 * and block their caller.
 */
#include "account/sign_in.hpp"

#include "account/membership_service.hpp"
#include "account/saved_accounts.hpp"
#include "core/executors.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/desktop/external_url.hpp"
#include "foundation/logging/logging.hpp"
#include "platform/env.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>

namespace pelmor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

    constexpr char const* sign_in_log_target = "pelmor_gui_lib::account";
    constexpr std::uint64_t default_login_timeout_secs = 120;
    // The longest pause between polls a reply can ask for; the deadline bounds it further.
    constexpr std::uint64_t longest_poll_pause_secs = 3600;

    // One device sign-in in progress: cancelling wakes its waits and ends its request.
    struct DeviceLoginRun {
        // Atomic because the coroutine reads it without the slot's mutex while a cancel may be
        // setting it.
        std::atomic<bool> cancelled { false };
        // The start request and every poll of a run pass this same handle, so one cancel reaches
        // whichever is in flight. The tasks copy the pointer, which keeps the handle alive for as
        // long as they run.
        std::shared_ptr<HttpCancel> request = std::make_shared<HttpCancel>();
    };

    // The two fields change together under the mutex, so `current` is non-null exactly while
    // `in_progress` is true.
    struct DeviceLoginState {
        std::mutex mutex;
        bool in_progress = false;
        std::shared_ptr<DeviceLoginRun> current;
    };

    // A function-local static is built once, on first use, even if several threads arrive
    // together.
    DeviceLoginState& login_state()
    {
        static DeviceLoginState state;
        return state;
    }

    // A missing member and one of another type look the same to the caller, so a malformed reply
    // falls to the default instead of throwing. An empty string is still returned as a value;
    // callers that mind test for it.
    std::optional<std::string> login_text_member(json const& reply, char const* name)
    {
        if (!reply.is_object())
            return std::nullopt;
        auto found = reply.find(name);
        if (found == reply.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    }

    // Takes a parsed 5 but not -5, 5.0 or "5". A json value built in code from a signed int is
    // refused too, because the test is on the stored type.
    std::optional<std::uint64_t> whole_member(json const& reply, char const* name)
    {
        if (!reply.is_object())
            return std::nullopt;
        auto found = reply.find(name);
        if (found == reply.end() || !found->is_number_unsigned())
            return std::nullopt;
        return found->get<std::uint64_t>();
    }

    bool ok_is_false(json const& reply)
    {
        // Only an explicit boolean false counts; a missing `ok`, a null or a 0 does not.
        // `contains` has to come first, since indexing a const object by an absent key is
        // undefined.
        return reply.is_object() && reply.contains("ok") && reply["ok"] == false;
    }

    ordered login_optional_text(std::optional<std::string> const& value)
    {
        return value ? ordered(*value) : ordered(nullptr);
    }

    // `ok` keeps its default of false, so a device answer is a failure until saved_outcome turns
    // it into a success.
    LoginMethodResult device_result(std::string message)
    {
        LoginMethodResult result;
        result.method = "device";
        result.message = std::move(message);
        return result;
    }

    std::string signed_in_name(AuthStatus const& profile, MembershipSession const& session)
    {
        if (profile.email)
            return *profile.email;
        if (profile.display_name)
            return *profile.display_name;
        // The session's user id is the last resort, for a profile with neither an e-mail nor a
        // display name.
        return session.user_id;
    }

    // Waits `length` unless the run is cancelled first; true when it was.
    asio::awaitable<bool> cancellable_pause(DeviceLoginRun& run, std::chrono::milliseconds length)
    {
        // A cancel sets a flag and does not touch this timer, so the wait is cut into slices and
        // the flag is seen within about 50 ms. A pause of 120 ms sleeps 50, 50 and then 20.
        auto const slice = std::chrono::milliseconds(50);
        auto const until = std::chrono::steady_clock::now() + length;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The flag is tested before the clock: a cancel during the last slice still returns true,
        // and a zero-length pause still reports an earlier cancel.
        while (!run.cancelled.load()) {
            auto const now = std::chrono::steady_clock::now();
            if (now >= until)
                co_return false;
            timer.expires_after(std::min<std::chrono::steady_clock::duration>(slice, until - now));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return true;
    }

    // The signed-in outcome once the session is saved.
    LoginMethodResult saved_outcome(LoginMethodResult result, MembershipSession const& session)
    {
        // A failed save returns with `ok` still false and no profile, but keeps the address and
        // code already in `result`.
        if (auto saved = save_membership_session(session); !saved) {
            result.message = "Login ok but failed to save session: " + saved.error().message;
            return result;
        }
        auto profile = read_cli_auth_json();
        result.ok = true;
        result.message = "Signed in to Pelmor as " + signed_in_name(profile, session);
        result.profile = std::move(profile);
        return result;
    }

    // Both parameters are taken by value so that they live in the coroutine frame; a reference
    // could dangle once the coroutine has been suspended.
    asio::awaitable<LoginMethodResult> membership_login(std::string method, std::shared_ptr<DeviceLoginRun> run)
    {
        logging::logger(sign_in_log_target)->info("account: starting membership login method={}", method);
        // Answered without any request: the password route needs an identifier and a password,
        // which this call does not carry.
        if (method == "password") {
            LoginMethodResult result;
            result.method = "password";
            result.message = "Use device/browser login, or account_login_password for email/password";
            co_return result;
        }
        auto start_failed = [](std::string const& detail) {
            return device_result("Pelmor membership device start failed: " + detail + ". Check network / "
                + std::string(membership_service_host) + ".");
        };
        // A failure to build the client returns early from the task and so arrives below as an
        // error of `exchange`, like a failure to run the task at all.
        auto started = co_await run_blocking([request = run->request]() -> Result<MembershipExchange> {
            auto client = PELMOR_TRY(membership_http_client());
            return membership_exchange(client, HttpMethod::post, "/api/membership/auth/device/start",
                json { { "client", membership_client_name } }, std::nullopt, request);
        });
        // Tested before the result, because a request ended by the cancel could otherwise be
        // reported as a failed start.
        if (run->cancelled.load())
            co_return device_result("Login cancelled");
        auto exchange = joined(std::move(started));
        if (!exchange)
            co_return start_failed(exchange.error().message);
        if (exchange->network_error)
            co_return start_failed("device start network: " + *exchange->network_error);
        if (exchange->body_error)
            co_return start_failed("device start body: " + *exchange->body_error);
        // The reply may be read only now that both error cases are ruled out. The reference stays
        // valid across later suspensions because `exchange` lives in the coroutine frame.
        auto const& reply = exchange->reply->body;
        // Either sign of refusal is enough: HTTP 200 with `ok` false and error "x" gives "x (HTTP
        // 200)" inside the start failure text.
        if (!http_success(exchange->reply->status) || ok_is_false(reply))
            co_return start_failed(login_text_member(reply, "error").value_or("device start failed") + " (HTTP "
                + std::to_string(exchange->reply->status) + ")");
        // A missing code and an empty one are treated alike, as neither can be polled with or
        // shown.
        auto const device_code = login_text_member(reply, "device_code").value_or("");
        auto const user_code = login_text_member(reply, "user_code").value_or("");
        if (device_code.empty() || user_code.empty())
            co_return start_failed("device start missing codes");
        auto const expires_in = whole_member(reply, "expires_in").value_or(900);
        auto const interval = whole_member(reply, "interval").value_or(5);
        auto const complete = login_text_member(reply, "verification_uri_complete").value_or("");
        // The complete address is preferred, with the plain one as fallback. With neither, the
        // browser step is skipped and polling still goes ahead.
        auto const verification = complete.empty() ? login_text_member(reply, "verification_uri").value_or("") : complete;

        if (!verification.empty()) {
            // A browser that fails to open is only logged: approval takes place at the service, so
            // the polls can still succeed.
            auto opened = co_await run_blocking([verification] { return open_external_url_checked(verification); });
            auto outcome = joined(std::move(opened));
            if (!outcome)
                logging::logger(sign_in_log_target)->warn("account: open membership URL failed: {}", outcome.error().message);
        }
        // Gives every ending after the start the address and code. It captures by reference, so it
        // must not outlive this coroutine's locals.
        auto ending = [&](std::string message, bool timed_out = false) {
            auto result = device_result(std::move(message));
            result.device_url = verification;
            // The result's `device_code` carries the user code, the one to approve in the browser;
            // the service's own `device_code` is used only for polling.
            result.device_code = user_code;
            result.timed_out = timed_out;
            return result;
        };

        // The budget starts after the browser step, and the steady clock keeps changes to the
        // system time from moving the deadline.
        auto const deadline = std::chrono::steady_clock::now() + device_login_budget(expires_in);
        auto poll_pause = [](std::uint64_t seconds) {
            // An interval of 0 becomes 2 s, so a reply cannot cause a tight loop; 5 stays 5, and
            // 10000 becomes 3600.
            return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 2, longest_poll_pause_secs));
        };
        auto pause = poll_pause(interval);
        for (;;) {
            // Checked at the top of each pass, so no new poll starts after the deadline. A poll
            // already in flight then may still end in approval, and that approval is honoured.
            if (std::chrono::steady_clock::now() >= deadline)
                co_return ending("Login timed out. Open " + verification + " and approve code " + user_code
                        + " then try again.",
                    true);
            // This short pause precedes each poll, so the first one goes out about 50 ms after the
            // start rather than a full interval later.
            if (co_await cancellable_pause(*run, std::chrono::milliseconds(50)))
                co_return ending("Login cancelled");
            // Transport failures become PollRetry rather than ending the sign-in, so a brief loss
            // of network costs one pass. The captures are copies, so the task does not depend on
            // this frame.
            auto polled = co_await run_blocking([request = run->request, device_code]() -> DevicePollOutcome {
                auto client = membership_http_client();
                if (!client)
                    return PollRetry { client.error().message };
                auto exchange = membership_exchange(*client, HttpMethod::post, "/api/membership/auth/device/poll",
                    json { { "device_code", device_code } }, std::nullopt, request);
                if (exchange.network_error)
                    return PollRetry { "device poll network: " + *exchange.network_error };
                if (exchange.body_error)
                    return PollRetry { "device poll body: " + *exchange.body_error };
                return classify_device_poll(exchange.reply->status, exchange.reply->body);
            });
            // A cancel while the poll was in flight is kept: it ends the sign-in now.
            if (run->cancelled.load())
                co_return ending("Login cancelled");
            // The task itself failed to run; this is handled as a retry, with the current pause
            // kept.
            if (!polled) {
                logging::logger(sign_in_log_target)->warn("account: device poll error: {}", polled.error().message);
            } else if (auto* pending = std::get_if<PollPending>(&*polled)) {
                // Each pending reply sets the pace anew. One without an interval brings it to 5 s,
                // even if the start reply asked for 10.
                pause = poll_pause(pending->interval_secs);
            } else if (auto* retry = std::get_if<PollRetry>(&*polled)) {
                logging::logger(sign_in_log_target)->warn("account: device poll error: {}", retry->error);
            } else if (std::holds_alternative<PollExpired>(*polled)) {
                co_return ending("Device code expired — start login again", true);
            } else if (std::holds_alternative<PollDenied>(*polled)) {
                co_return ending("Login denied in browser");
            } else if (auto* failed = std::get_if<PollFailed>(&*polled)) {
                co_return ending(failed->error);
            } else if (auto* approved = std::get_if<PollApproved>(&*polled)) {
                auto session = std::move(approved->session);
                // The task borrows `session` by reference, which holds because this coroutine
                // waits for it to finish. `mutable` allows the captured result to be moved out.
                auto saved = co_await run_blocking([result = ending(""), &session]() mutable {
                    return saved_outcome(std::move(result), session);
                });
                // This covers only a task that failed to run; a session that could not be saved
                // comes back as an ordinary result with `ok` false.
                if (!saved)
                    co_return ending("Login ok but failed to save session: " + saved.error().message);
                co_return std::move(*saved);
            }
            // Never past the deadline: the next pass then ends with the time-out.
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // With a pause of 5 s and 1.2 s left the wait is 1.2 s. If the poll overran the
            // deadline, `left` is negative and the wait becomes 0.
            auto const wait = std::max(std::chrono::milliseconds(0), std::min<std::chrono::milliseconds>(pause, left));
            if (co_await cancellable_pause(*run, wait))
                co_return ending("Login cancelled");
        }
    }

} // namespace

// Every key is written for every result, with null for an absent value, and the ordered type keeps
// them in this sequence.
ordered login_result_to_json(LoginMethodResult const& result)
{
    ordered out;
    out["ok"] = result.ok;
    out["method"] = result.method;
    out["message"] = result.message;
    out["deviceUrl"] = login_optional_text(result.device_url);
    out["deviceCode"] = login_optional_text(result.device_code);
    out["profile"] = result.profile ? auth_status_to_json(*result.profile) : ordered(nullptr);
    out["timedOut"] = result.timed_out;
    return out;
}

std::string normalised_login_method(std::optional<std::string> const& method)
{
    // The copy must be made within this expression: the trimmed view looks into the temporary from
    // `value_or`, which is gone after it. No method at all reads as "oauth" and so ends as
    // "device".
    auto text = std::string(trim_unicode_space(method.value_or("oauth")));
    // Lowers ASCII letters only, so the outcome does not depend on the locale: " PassWord " gives
    // "password".
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text == "password" ? "password" : "device";
}

DevicePollOutcome classify_device_poll(int http_status, json const& reply)
{
    auto const status = login_text_member(reply, "status");
    auto const error = login_text_member(reply, "error");
    bool const has_token_member = reply.is_object() && reply.contains("sessionToken");
    // A "pending" status wins whatever the HTTP code, so a 400 that says so keeps the polling
    // going. A success code without a `sessionToken` also means waiting, unless `ok` is false with
    // one of the two final errors below.
    if (status == "pending" || (http_success(http_status) && !has_token_member)) {
        if (ok_is_false(reply) && error == "expired_token")
            return PollExpired {};
        if (ok_is_false(reply) && error == "access_denied")
            return PollDenied {};
        return PollPending { whole_member(reply, "interval").value_or(5) };
    }
    // Reached by error codes and by replies that hold a `sessionToken`: a 400 with error
    // "expired_token" ends here.
    if (status == "expired" || error == "expired_token")
        return PollExpired {};
    if (status == "denied" || error == "access_denied")
        return PollDenied {};
    if (auto token = login_text_member(reply, "sessionToken"); token && !token->empty())
        return PollApproved { membership_session_from_reply(*token, reply) };
    // PollFailed ends the sign-in, unlike PollRetry. An empty token lands here too, with "missing
    // sessionToken" when the reply names no error.
    return PollFailed { error.value_or("missing sessionToken") };
}

std::chrono::seconds device_login_budget(std::uint64_t expires_in)
{
    std::uint64_t configured = default_login_timeout_secs;
    if (auto value = platform::env_text("PELMOR_GUI_LOGIN_TIMEOUT_SECS")) {
        std::string_view digits = *value;
        // `from_chars` does not accept a plus sign, so one is removed first: "+30" reads as 30.
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        std::uint64_t parsed = 0;
        auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        // The whole text must be a positive number that fits. "90s", "0", "-5", "++5" and an empty
        // value all leave the 120 s default in force.
        if (!digits.empty() && problem == std::errc() && end == digits.data() + digits.size() && parsed > 0
            && digits.front() != '+' && digits.front() != '-')
            configured = parsed;
    }
    // Bounded so that the deadline's arithmetic cannot overflow, whatever the service says.
    auto const lifetime = std::min<std::uint64_t>(std::max<std::uint64_t>(expires_in, 60), 86'400);
    // With the default of 120, a lifetime of 900 gives 120 s and one of 10 is raised to 60 and
    // gives 60 s. Configured as 3600, a lifetime of 900 gives 900 s.
    return std::chrono::seconds(std::min(configured, lifetime));
}

asio::awaitable<LoginMethodResult> run_device_login(std::optional<std::string> method_argument)
{
    auto const method = normalised_login_method(method_argument);
    auto& state = login_state();
    auto run = std::make_shared<DeviceLoginRun>();
    {
        // Test and claim share one lock, so two callers cannot both take the slot. The lock ends
        // before the `co_await`; held across it, it would block a cancel for the whole sign-in.
        std::lock_guard hold(state.mutex);
        if (state.in_progress) {
            LoginMethodResult busy;
            busy.method = method;
            busy.message = "Another login is already in progress";
            co_return busy;
        }
        state.in_progress = true;
        state.current = run;
    }
    auto result = co_await membership_login(method, run);
    {
        // Once the slot is released, a late cancel finds no run and does nothing, and the next
        // sign-in starts with a fresh flag and handle.
        std::lock_guard hold(state.mutex);
        state.in_progress = false;
        state.current.reset();
    }
    co_return result;
}

void cancel_device_login()
{
    auto& state = login_state();
    std::lock_guard hold(state.mutex);
    if (!state.current)
        return;
    // The flag is set before the request is ended, so a coroutine resumed by that ending already
    // sees the cancel.
    state.current->cancelled = true;
    state.current->request->cancel();
}

Result<void> submit_login_code(std::string_view code)
{
    std::string_view rest = code;
    // Peels blanks and quotes in turn until a pass removes nothing, since each can hide the other.
    // For "' 42 '" the first pass strips both kinds of quote, the second the blanks, and the third
    // stops the loop. Quotes need not match.
    for (;;) {
        auto const before = rest.size();
        rest = trim_unicode_space(rest);
        while (!rest.empty() && (rest.front() == '"' || rest.front() == '\''))
            rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == '"' || rest.back() == '\''))
            rest.remove_suffix(1);
        if (rest.size() == before)
            break;
    }
    // The peeled text only decides which error is given: input of nothing but blanks and quotes
    // gets this one.
    if (rest.empty())
        return fail(Errc::invalid_argument, "verification code is empty");
    return fail(Errc::failed, "no active login waiting for a code — start Sign in first, then paste");
}

LoginMethodResult run_password_login(std::string_view identifier_argument, std::string_view password_argument)
{
    LoginMethodResult result;
    result.method = "password";
    // Trimming comes before the test, so a value of blanks alone counts as missing; the trimmed
    // forms are also the ones sent.
    auto const identifier = std::string(trim_unicode_space(identifier_argument));
    auto const password = std::string(trim_unicode_space(password_argument));
    if (identifier.empty() || password.empty()) {
        result.message = "Email/phone and password required";
        return result;
    }
    auto client = membership_http_client();
    if (!client) {
        result.message = client.error().message;
        return result;
    }
    json body { { "client", membership_client_name }, { "identifier", identifier }, { "password", password } };
    // An identifier with an '@' is sent under both names; a phone number goes as `identifier`
    // alone.
    if (identifier.find('@') != std::string::npos)
        body["email"] = identifier;
    // No cancel handle is passed, so cancel_device_login has no effect on this request.
    auto exchange = membership_exchange(*client, HttpMethod::post, "/api/membership/auth/login", body, std::nullopt);
    if (exchange.network_error) {
        result.message = "login network: " + *exchange.network_error;
        return result;
    }
    if (exchange.body_error) {
        result.message = "login body: " + *exchange.body_error;
        return result;
    }
    auto const& reply = exchange.reply->body;
    if (!http_success(exchange.reply->status) || ok_is_false(reply)) {
        result.message = login_text_member(reply, "error").value_or("login failed") + " (HTTP "
            + std::to_string(exchange.reply->status) + ")";
        return result;
    }
    json const* token = nullptr;
    // `token` is consulted only when `sessionToken` is absent; a `sessionToken` that is present
    // but null is refused, not replaced.
    if (reply.is_object())
        token = reply.contains("sessionToken") ? &reply["sessionToken"] : reply.contains("token") ? &reply["token"] : nullptr;
    // The type test must precede `get_ref`, which throws when the value is not a string.
    if (!token || !token->is_string() || token->get_ref<std::string const&>().empty()) {
        result.message = "login response missing sessionToken";
        return result;
    }
    return saved_outcome(std::move(result), membership_session_from_reply(token->get<std::string>(), reply));
}

void complete_sign_in()
{
    // A failed copy is not the sign-in's failure: the agent tool's own file is in place.
    if (auto synced = sync_auth_to_agent_home(); !synced)
        logging::logger(sign_in_log_target)->debug("account: agent-home copy after sign-in: {}", synced.error().message);
    // Runs whether or not the copy above succeeded.
    auto_snapshot_after_login();
}

AuthStatus sign_out_locally()
{
    // Both tokens are read and sent before anything is cleared, since clearing comes between them
    // and any later use. The outcome of the requests is not looked at, so signing out locally goes
    // on without a network.
    if (auto session = load_membership_session())
        membership_logout_request(session->session_token);
    if (auto token = auth_json_token(cli_auth_json_path()))
        membership_logout_request(*token);
    clear_membership_state();
    clear_agent_home_auth();
    std::error_code error;
    auto const home_file = cli_home_dir() / "auth.json";
    // The `error_code` forms do not throw, so an absent or locked file does not stop the sign-out.
    if (fs::is_regular_file(home_file, error))
        fs::remove(home_file, error);
    logging::logger(sign_in_log_target)->info("account: membership logout complete");
    // Read last, so that the answer reflects what is left after the clearing.
    return read_cli_auth_json();
}

} // namespace pelmor
