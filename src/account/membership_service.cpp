/*
 * Works out the account service's addresses and runs its HTTP requests. Addresses come from
 * environment variables or the built-in defaults; `membership_http_client` checks the API base and
 * pairs it with client options, then `membership_exchange` sends one request and sorts the outcome
 * into reply, network error or body error. The auth/me and logout calls go through both in that
 * order, and auth/me turns a good reply into a session. Nothing is kept between calls.
 */
#include "account/membership_service.hpp"

#include "core/unicode_trim.hpp"
#include "foundation/settings/host_language.hpp"
#include "platform/env.hpp"

namespace pelmor {

using json = nlohmann::json;

namespace {

    // Replies of the account service are small; anything larger is refused unread.
    constexpr std::uint64_t membership_reply_cap = std::uint64_t { 1 } << 20;

    // A variable's value trimmed of blanks and trailing slashes; nothing when it is unset or
    // not text, the empty text when nothing is left.
    std::optional<std::string> address_variable(char const* name)
    {
        auto value = platform::env_text(name);
        if (!value)
            return std::nullopt;
        auto text = std::string(trim_unicode_space(*value));
        // Paths are appended with their own leading slash, so one left here would be doubled. A
        // value of "/" ends up empty.
        while (!text.empty() && text.back() == '/')
            text.pop_back();
        return text;
    }

    // Compares the text only and resolves nothing: another 127.x address or an IPv6 address
    // without brackets does not count.
    bool loopback_host(std::string const& host)
    {
        return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
    }

    // Takes a reply of any shape: a body that is no object, or a member that is missing or not
    // text, gives the fallback.
    std::string string_or(json const& body, char const* name, std::string fallback)
    {
        if (body.is_object())
            if (auto found = body.find(name); found != body.end() && found->is_string())
                return found->get<std::string>();
        return fallback;
    }

} // namespace

std::string membership_api_base()
{
    auto first = address_variable("PELMOR_MEMBERSHIP_API_BASE");
    // Only an unset first variable leads to the second. If the first is set to "/", it trims to
    // the empty text, the second is not consulted and the built-in address is used.
    if (!first)
        first = address_variable("PELMOR_BASE_URL");
    if (first && !first->empty())
        return *first;
    return std::string(default_membership_api_base);
}

std::string membership_web_origin()
{
    auto value = address_variable("PELMOR_MEMBERSHIP_WEB_ORIGIN");
    if (value && !value->empty())
        return *value;
    return std::string(default_membership_web_origin);
}

// Tests for "not English", so any other `UiLanguage` value, including one added later, leads to
// the /zh/ pages.
static bool chinese_host_language()
{
    return ui_language() != UiLanguage::English;
}

std::string account_page_url()
{
    return membership_web_origin() + (chinese_host_language() ? "/zh/account" : "/account");
}

std::string pricing_page_url()
{
    return membership_web_origin() + (chinese_host_language() ? "/zh/pricing" : "/pricing");
}

std::string builtin_membership_api_url()
{
    return std::string(default_membership_api_base) + "/api/membership/v1";
}

Result<MembershipClient> membership_http_client()
{
    auto base = membership_api_base();
    auto origin = parse_url_origin(base + "/");
    // Plain http passes only for a loopback host; a base that does not parse is refused as well.
    if (!origin || !(origin->scheme == "https" || (origin->scheme == "http" && loopback_host(origin->host))))
        return fail(Errc::invalid_argument,
            "membership API base must use https (or a loopback address): " + http_url_for_log(base));
    MembershipClient client { default_http_client_options(std::string(membership_user_agent)), std::move(base) };
    client.options.total_timeout = std::chrono::seconds(30);
    // The same as the total, so connecting alone may use up the whole 30 seconds.
    client.options.connect_timeout = std::chrono::seconds(30);
    return client;
}

MembershipExchange membership_exchange(MembershipClient const& client, HttpMethod method, std::string_view path,
    std::optional<json> body, std::optional<std::string_view> bearer, std::shared_ptr<HttpCancel> cancel)
{
    HttpRequest request;
    // The base has no trailing slash, so `path` must begin with one.
    request.url = client.base + std::string(path);
    request.method = method;
    request.headers.emplace_back("Accept", "application/json");
    // Tests for the presence of a body, not its value: a JSON null is still sent, as the text
    // null.
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = HttpRawBody { "application/json", body->dump() };
    }
    if (bearer)
        request.headers.emplace_back("Authorization", "Bearer " + std::string(*bearer));
    request.cancel = std::move(cancel);
    MembershipExchange exchange;
    auto response = http_send(client.options, request, membership_reply_cap);
    // Leaves `reply` empty, so callers must look at `network_error` before they dereference it.
    if (!response) {
        exchange.network_error = response.error().message;
        return exchange;
    }
    MembershipReply reply { response->status, response->reason, json() };
    reply.body = json::parse(response->body, nullptr, false);
    // The reply is still handed over, with its status and a null body, so `reply` and `body_error`
    // can both be set. Null replaces the discarded value so that callers can query its type as
    // usual.
    if (reply.body.is_discarded()) {
        exchange.body_error = response->body.empty() ? std::string("EOF while parsing a value")
                                                     : std::string("expected a JSON value");
        reply.body = json();
    }
    exchange.reply = std::move(reply);
    return exchange;
}

Result<MembershipMe> membership_auth_me(std::string_view token)
{
    auto client = PELMOR_TRY(membership_http_client());
    auto exchange = membership_exchange(client, HttpMethod::get, "/api/membership/auth/me", std::nullopt, token);
    if (exchange.network_error)
        return fail(Errc::io, "auth/me network: " + *exchange.network_error);
    // Comes before the status test: a 401 whose body is not JSON is reported as a body error, not
    // as "unauthorized".
    if (exchange.body_error)
        return fail(Errc::failed, "auth/me body: " + *exchange.body_error);
    auto const& reply = *exchange.reply;
    if (reply.status == 401)
        return fail(Errc::failed, "unauthorized");
    // A 200 reply with "ok": false is a refusal too; a body without "ok" is judged by its status
    // alone. `contains` must come first, because reading a missing key of a const object is
    // undefined.
    bool const refused = reply.body.is_object() && reply.body.contains("ok") && reply.body["ok"] == false;
    if (!http_success(reply.status) || refused)
        return fail(Errc::failed,
            string_or(reply.body, "error", "auth/me failed") + " (HTTP " + http_status_text(reply.status) + ")");
    return MembershipMe { membership_session_from_reply(std::string(token), reply.body), reply.body };
}

void membership_logout_request(std::string_view token)
{
    // When the base is refused, no request is sent and the token does not leave the machine.
    auto client = membership_http_client();
    if (!client)
        return;
    (void)membership_exchange(*client, HttpMethod::post, "/api/membership/auth/logout", std::nullopt, token);
}

} // namespace pelmor
