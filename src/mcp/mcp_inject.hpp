#pragma once

#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_defs.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The MCP servers a new agent session receives (`mcpServers` of session/new, load and fork):
// the switched-on definitions of the project as local or remote entries, remote ones with their
// stored OAuth token as a Bearer header, and without the servers that would only fail with
// AuthRequired in the agent. Also the watcher of the agent's error output that marks a host
// whose server asked for authorisation and starts a silent forced refresh for it.
namespace pelmor::mcp {

enum class McpInjectDecision { NotRemote, Usable, Missing, Expired, Rejected };
[[nodiscard]] std::string_view inject_decision_name(McpInjectDecision decision);

// Whether the application keeps this server's OAuth token fresh and requires it.
[[nodiscard]] bool expects_oauth_token(McpServerDef const& def);

// The verdict on one remote definition, given its stored entry (when any) and `now`.
[[nodiscard]] McpInjectDecision mcp_inject_decision(
    McpServerDef const& def, std::optional<McpCredentialEntry> const& stored, std::uint64_t now);

// The entry of one definition, with the Bearer header of a usable stored token; nothing for a
// definition that yields none.
[[nodiscard]] std::optional<nlohmann::json> mcp_session_entry(
    McpServerDef const& def, std::optional<McpCredentialEntry> const& stored, std::uint64_t now);

// The stored entry of a server as the session reads it (agent home first, then ~/.dovu).
[[nodiscard]] std::optional<McpCredentialEntry> session_stored_credentials(std::string_view name);

// The whole list for a project folder. Blocks (files, token refreshes): blocking pool.
[[nodiscard]] nlohmann::json inject_session_mcp_servers(std::optional<std::string_view> project);

// Reads one line of the live agent's error output; returns at once unless it says AuthRequired.
void note_mcp_auth_required(std::string_view line);
// The host an AuthRequired line names (its resource_metadata URL, else its first https URL).
[[nodiscard]] std::optional<std::string> auth_required_line_host(std::string_view line);
[[nodiscard]] bool mentions_auth_required(std::string_view line);

// Installs inject_session_mcp_servers as the session MCP source of the agent protocol client.
void install_mcp_session_injection();

} // namespace pelmor::mcp
