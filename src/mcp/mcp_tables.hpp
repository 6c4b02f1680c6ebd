#pragma once

#include "core/result.hpp"
#include "mcp/mcp_defs.hpp"
#include "store/extension_prefs.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The MCP tables of the agent tool's config.toml ([mcp_servers.<name>], its .env and .headers
// sub-tables), edited as text so that everything else in the file keeps its bytes. Every file
// change goes through the guarded config.toml writer (locked, checked with a TOML reader,
// replaced atomically); the text functions here are pure.
namespace pelmor::mcp {

// `text` without every table of the server `name` (and of names that begin with it and a dot);
// runs of blank lines shrink to one and line ends become LF.
[[nodiscard]] std::string remove_mcp_server_tables(std::string_view text, std::string_view name);

// `text` with the server's tables replaced by a remote server's block at the end of the file:
// url, enabled = true, the transport when given, and the headers sub-table when given.
[[nodiscard]] std::string write_mcp_server_http_table(std::string_view text, std::string_view name,
    std::string_view url, std::optional<McpTextMap> const& headers, std::optional<std::string> const& transport);

// Whether a server name can stand bare in a table header: ASCII letters, digits, "_" and "-".
// Other names are never written into a header, so no name can open a table of its own.
[[nodiscard]] bool is_bare_mcp_name(std::string_view name);

// A key as it stands before " = ": bare when it is a bare TOML key, else a quoted string.
[[nodiscard]] std::string toml_key_text(std::string_view key);

// Empties the definitions cache, then the AuthRequired marks (never both locks at once).
void invalidate_mcp_caches();

// Copies the remote servers of ~/.dovu/config.toml that the agent home for `mode` lacks into it
// (nothing in shared mode); the number written.
std::size_t mirror_user_mcp_into_home(std::string_view mode);

// The server-name rule of the servers the application adds: 1 to 64 bytes, a letter or digit
// first, then letters, digits, "_" and "-". Gives the trimmed name.
[[nodiscard]] Result<std::string> validate_mcp_server_name(std::string_view text);

// The agent-home file the MCP switches and added servers go to, for a session data mode.
[[nodiscard]] std::filesystem::path mcp_agent_config_path(std::string_view mode);

// The text with `enabled = <flag>` in each switched server's main table (a table appended for
// a name that has none). Names that cannot stand bare in a header are left out.
[[nodiscard]] std::string sync_mcp_enabled_text(std::string_view text, ExtensionSwitches const& switches);

// Sets one MCP switch in extensions.json and carries all the switches into the agent home.
[[nodiscard]] Result<ExtensionsPrefs> set_mcp_server_enabled(std::string_view name, bool enabled);
// Writes the switches into the agent home's config.toml; clears the MCP caches unless it fails.
[[nodiscard]] Result<void> sync_mcp_enabled_flags(std::string_view mode, ExtensionSwitches const& switches);
// Removes a server's tables from one file: true when the file was rewritten.
[[nodiscard]] Result<bool> remove_mcp_server_from_config(std::filesystem::path const& path, std::string_view name);

// The table `mcp_add` writes for a local server (ends with one LF).
[[nodiscard]] std::string stdio_server_table(std::string_view name, std::string_view command,
    std::vector<std::string> const& args, std::optional<McpTextMap> const& env);

// Writes a local server into the agent home's config.toml and switches it on.
[[nodiscard]] Result<McpServerDef> add_stdio_mcp_server(std::string_view name, std::string_view command,
    std::vector<std::string> const& args, std::optional<McpTextMap> const& env);
// Removes a server's tables from the agent home and ~/.dovu/config.toml and drops its switch.
[[nodiscard]] Result<void> remove_mcp_server(std::string_view name);

} // namespace pelmor::mcp
