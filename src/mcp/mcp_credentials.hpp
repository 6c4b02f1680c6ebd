#pragma once

#include "core/result.hpp"
#include "mcp/mcp_defs.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The OAuth tokens of remote MCP servers: mcp_credentials.json in the active agent home and in
// ~/.dovu (the agent tool reads them there), owner-only, replaced atomically under the file's
// lock; a copy of each entry in the desktop keyring when it is usable. Storing a token also
// writes the server's Authorization header into config.toml, where the agent tool takes it.
namespace pelmor::mcp {

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> token_type;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;
};

// A token endpoint's reply; the error is the reader's message ("missing field `access_token`").
[[nodiscard]] Result<TokenResponse> parse_token_response(std::string_view body);

struct McpCredentialEntry {
    std::optional<std::uint64_t> expires_at;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    std::optional<std::string> token_endpoint;
    std::optional<std::string> resource;
    std::optional<std::string> token_type;
    std::optional<std::string> scope;
};

inline constexpr std::string_view mcp_credentials_file_name = "mcp_credentials.json";

// The agent home of the sessionDataMode setting, then ~/.dovu.
[[nodiscard]] std::array<std::filesystem::path, 2> mcp_credential_dirs();

[[nodiscard]] std::optional<McpCredentialEntry> parse_mcp_credentials_entry(nlohmann::json const& file, std::string_view name);
[[nodiscard]] std::optional<McpCredentialEntry> load_mcp_credentials(std::string_view name);

// Seconds since 1970 now (0 before).
[[nodiscard]] std::uint64_t unix_now_seconds();

// Stores a new token of a configured server: its Bearer header into the agent home's and
// ~/.dovu's config.toml, the entry into both credentials files, then clears the MCP caches.
[[nodiscard]] Result<void> persist_mcp_oauth_token(std::string const& name, TokenResponse const& token,
    std::string const& client_id, std::optional<std::string> const& client_secret, std::string const& token_endpoint,
    std::string const& resource, std::optional<McpTextMap> const& extra_headers);

// The keyring entry that holds a copy of a server's credentials.
[[nodiscard]] std::string mcp_keyring_entry(std::string_view name);

} // namespace pelmor::mcp
