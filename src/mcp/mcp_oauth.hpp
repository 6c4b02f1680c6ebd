#pragma once

#include "core/result.hpp"
#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_defs.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// OAuth sign-in to remote MCP servers: discovery of the authorization server (RFC 9728, RFC
// 8414), dynamic client registration (RFC 7591), the authorization-code grant with PKCE S256
// (RFC 7636) and a resource indicator (RFC 8707) over a loopback redirect (RFC 8252), and the
// refresh-token grant. Every request is blocking, limited to 30 s and 1 MiB of answer, and goes
// only to https URLs or to http on the loopback. Tokens never reach a log line.
namespace pelmor::mcp {

inline constexpr std::uint64_t oauth_body_cap = 1024 * 1024;
inline constexpr std::chrono::seconds oauth_request_limit { 30 };
inline constexpr std::chrono::seconds oauth_consent_limit { 300 };

// ---- form encoding

[[nodiscard]] std::string percent_encode_component(std::string_view text);
[[nodiscard]] std::string form_urlencode_pairs(std::vector<std::pair<std::string, std::string>> const& pairs);

// ---- discovery

struct ProtectedResourceMeta {
    std::vector<std::string> authorization_servers;
    std::optional<std::string> authorization_server;
    std::optional<std::string> resource;
    std::vector<std::string> scopes_supported;
};
struct AuthServerMeta {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> registration_endpoint;
};
struct OauthDiscovery {
    ProtectedResourceMeta resource_meta;
    AuthServerMeta server_meta;
    std::string resource;
};

[[nodiscard]] Result<ProtectedResourceMeta> read_protected_resource_meta(nlohmann::json const& document);
[[nodiscard]] Result<AuthServerMeta> read_auth_server_meta(nlohmann::json const& document);
// The two locations of the protected-resource metadata of an MCP URL (path, then root).
[[nodiscard]] std::vector<std::string> protected_resource_locations(std::string_view mcp_url);
// Whether a request may go to `url`: https anywhere, http only to the loopback.
[[nodiscard]] bool oauth_url_allowed(std::string_view url);

[[nodiscard]] Result<nlohmann::json> oauth_get_json(std::string const& url);
[[nodiscard]] Result<OauthDiscovery> discover_mcp_oauth_endpoints(std::string_view mcp_url);

// ---- building blocks of the sign-in

struct PkcePair {
    std::string verifier;
    std::string challenge;
};
[[nodiscard]] std::string base64url_unpadded(std::string_view bytes);
[[nodiscard]] std::string pkce_challenge_of(std::string_view verifier);
[[nodiscard]] PkcePair make_pkce_pair();
[[nodiscard]] std::string make_oauth_state();

[[nodiscard]] Result<nlohmann::json> oauth_post_json(std::string const& url, nlohmann::json const& body);

struct ClientReg {
    std::string client_id;
    std::optional<std::string> client_secret;
};
[[nodiscard]] Result<ClientReg> read_client_reg(nlohmann::json const& document);

// ---- the loopback redirect

struct CallbackParams {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};
// What the listener makes of one request. `serve` is false for a request that is not the
// redirect (another method, path or Host, a malformed or oversized head): it gets a 404 and the
// wait goes on.
struct CallbackRequest {
    bool serve = false;
    CallbackParams params;
};
[[nodiscard]] CallbackParams parse_callback_query(std::string_view target);
[[nodiscard]] CallbackRequest parse_callback_request(std::string_view head, std::uint16_t port);

// ---- sign-in status

enum class OauthPhase { pending, success, error };
struct McpOauthState {
    OauthPhase phase = OauthPhase::pending;
    std::string message; // the authorization URL while pending
    std::chrono::steady_clock::time_point started {};
};
void set_mcp_oauth_state(std::string const& name, McpOauthState state);
[[nodiscard]] std::optional<McpOauthState> mcp_oauth_state(std::string const& name);
// The `mcp_oauth_status` reply for a trimmed name.
[[nodiscard]] nlohmann::ordered_json mcp_oauth_status_reply(std::string const& name);

// ---- sign-in

struct McpOauthStart {
    std::string server;
    std::string auth_url;
    std::string redirect_uri;
};
// Discovers, registers, opens the loopback listener, records "pending" and starts the wait for
// the redirect on a thread of its own; an earlier sign-in of the same server is ended.
[[nodiscard]] Result<McpOauthStart> begin_mcp_oauth_login(std::string_view name);
[[nodiscard]] nlohmann::ordered_json to_json(McpOauthStart const& start);

// ---- refresh

enum class RefreshOutcome { StillValid, Refreshed, NoCredentials, NeedsReauth };
[[nodiscard]] std::string_view refresh_outcome_name(RefreshOutcome outcome);
[[nodiscard]] RefreshOutcome refresh_mcp_oauth_token(std::string_view name, bool force);
void forced_mcp_token_refresh(std::string const& host);

} // namespace pelmor::mcp
