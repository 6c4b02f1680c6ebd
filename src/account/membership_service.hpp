#pragma once

#include "account/membership_session.hpp"
#include "core/result.hpp"
#include "foundation/http/http_client.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The maker's account service: where it is, the pages of the maker's site, and the requests
// of a signed-in membership. Every request builds a client of its own and blocks its thread:
// call from the blocking pool.
namespace pelmor {

// The built-in addresses (https, no trailing slash).
inline constexpr std::string_view default_membership_api_base = "https://api.pelmor.dev";
inline constexpr std::string_view default_membership_web_origin = "https://pelmor.dev";
// The host the sign-in's start failure names.
inline constexpr std::string_view membership_service_host = "api.pelmor.dev";
inline constexpr std::string_view membership_user_agent = "PelmorGUI/0.1 (desktop; membership)";
inline constexpr std::string_view membership_client_name = "pelmor-gui";

// PELMOR_MEMBERSHIP_API_BASE, else PELMOR_BASE_URL, trimmed of blanks and trailing slashes; the
// built-in address when the first one set is empty after that. Read at every call.
[[nodiscard]] std::string membership_api_base();
// PELMOR_MEMBERSHIP_WEB_ORIGIN the same way, else the built-in origin.
[[nodiscard]] std::string membership_web_origin();
// The origin's account and pricing pages, under /zh/ when the host language is Chinese.
[[nodiscard]] std::string account_page_url();
[[nodiscard]] std::string pricing_page_url();
// The built-in membership API of the agent tool's profile: the built-in address joined with
// /api/membership/v1 (not moved by the environment).
[[nodiscard]] std::string builtin_membership_api_url();

// What one membership request needs: the client options (proxy choice, 30 s for the whole
// request, the user agent) and the API base, which must be https unless it is a loopback
// address, so that tokens and passwords never cross the network in clear. Fails with
// "membership API base must use https (or a loopback address): <base>".
struct MembershipClient {
    HttpClientOptions options;
    std::string base;
};
[[nodiscard]] Result<MembershipClient> membership_http_client();

// One JSON exchange with the service: the status and the parsed body, or the request's error
// text ("network: …" is the caller's prefix) — `body_error` set when the body was not JSON.
struct MembershipReply {
    int status = 0;
    std::string reason;
    nlohmann::json body;
};
struct MembershipExchange {
    std::optional<MembershipReply> reply;
    std::optional<std::string> network_error;
    std::optional<std::string> body_error;
};
[[nodiscard]] MembershipExchange membership_exchange(MembershipClient const& client, HttpMethod method,
    std::string_view path, std::optional<nlohmann::json> body, std::optional<std::string_view> bearer,
    std::shared_ptr<HttpCancel> cancel = {});

// GET auth/me with the token: the session it describes and the whole body, or "unauthorized"
// (401), "auth/me network: …", "auth/me body: …", "<error> (HTTP <status> <reason>)".
struct MembershipMe {
    MembershipSession session;
    nlohmann::json body;
};
[[nodiscard]] Result<MembershipMe> membership_auth_me(std::string_view token);

// POST auth/logout with the token; every failure is dropped.
void membership_logout_request(std::string_view token);

} // namespace pelmor
