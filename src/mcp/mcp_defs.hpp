#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The MCP servers the agent tool will load, as the application sees them: asked of the agent
// tool first (`mcp list --json`), read from its configuration files when it gives nothing, and
// taken from its inspect report as a last resort. The answer is cached for the process for up
// to five minutes, keyed by the active agent home's config.toml and the files' dates.
namespace pelmor::mcp {

using McpTextMap = std::unordered_map<std::string, std::string>;

struct McpServerDef {
    std::string name;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> url;
    std::optional<std::string> transport;
    std::optional<std::string> scope;
    std::optional<McpTextMap> env;
    std::optional<McpTextMap> headers;
    std::optional<bool> enabled;

    bool operator==(McpServerDef const&) const = default;
};

// The preset remote tool service: the name the URL and server-name tests look for, its
// domains, the surface header it expects and the heading of the sign-in page.
struct PresetToolService {
    std::string_view word; // lower case: the URL and name test, and the middle of the surface header
    std::string_view display_name;
    std::string_view domains[2];
};
[[nodiscard]] PresetToolService const& preset_tool_service();

// Gathers the definitions (see above). `project` only serves as the working folder of the
// agent-tool runs. Never fails; blocks up to 8 s for each of two runs of the agent tool.
[[nodiscard]] std::vector<McpServerDef> collect_mcp_server_defs(std::optional<std::string_view> project);

// Empties the definitions cache (invalidate_mcp_caches also clears the AuthRequired marks).
void clear_mcp_defs_cache();

// The servers the MCP tables of a config.toml text define, sorted by name: a line reader of
// exactly the forms the agent home uses, not a TOML parser.
[[nodiscard]] std::vector<McpServerDef> parse_mcp_server_tables(std::string_view text);
[[nodiscard]] std::optional<std::string> parse_mcp_toml_value(std::string_view value);
[[nodiscard]] bool mcp_args_array_closed(std::string_view text);
[[nodiscard]] std::optional<std::vector<std::string>> parse_mcp_args_array(std::string_view text);

// The host key of an http:// or https:// URL: lower-case host without user part or port.
[[nodiscard]] std::optional<std::string> strip_url_scheme(std::string_view url);

// The definitions of the agent tool's `mcp list --json` output (root array, or `servers`, or
// `mcpServers`), of its inspect report (`mcpServers` or `mcp`), and of the user's .pelmor.json.
[[nodiscard]] std::vector<McpServerDef> mcp_defs_from_listing(nlohmann::json const& root);
[[nodiscard]] std::vector<McpServerDef> mcp_defs_from_inspect(nlohmann::json const& root);
[[nodiscard]] std::vector<McpServerDef> mcp_defs_from_user_json(nlohmann::json const& root);

// The JSON member map rule of env and headers: texts as they are, null skipped, other values as
// compact JSON; absent when not an object or nothing is left.
[[nodiscard]] std::optional<McpTextMap> mcp_text_map(nlohmann::json const* member);

// A map's entries in ascending byte order of their keys.
[[nodiscard]] std::map<std::string, std::string> sorted_entries(McpTextMap const& map);

} // namespace pelmor::mcp
