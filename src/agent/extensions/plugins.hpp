#pragma once

#include "agent/tool/agent_cli.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The agent tool's installed plugins: its listing enriched with the switches of its own
// config.toml and what its inspect report says each plugin provides, the manifest check, and the
// names derived from an install source.
namespace pelmor {

struct PluginProvides {
    std::uint32_t skills { 0 };
    std::uint32_t agents { 0 };
    bool hooks { false };
    std::uint32_t mcp_servers { 0 };
    bool operator==(PluginProvides const&) const = default;
};

struct InstalledPlugin {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> source;
    std::optional<std::string> marketplace;
    std::optional<std::string> path;
    std::string status { "installed" };
    bool enabled { true };
    std::optional<std::string> repo_key;
    std::optional<std::string> scope;
    std::optional<PluginProvides> provides;
};

struct InspectPluginInfo {
    std::optional<std::string> scope;
    std::optional<PluginProvides> provides;
};

using PluginProvidesIndex = std::unordered_map<std::string, InspectPluginInfo>;
using DisabledPlugins = std::unordered_set<std::string>;

// The quoted strings of an array text, in order (single or double quotes; a backslash takes
// the next character as it is), each trimmed, blanks left out.
[[nodiscard]] std::vector<std::string> parse_quoted_strings(std::string_view text);

// The `disabled` lists of the `[plugins]` tables of a config.toml text.
[[nodiscard]] DisabledPlugins read_disabled_plugin_names(std::string_view config_text);

// The same, from ~/.dovu/config.toml (empty when it cannot be read).
[[nodiscard]] DisabledPlugins load_disabled_plugin_names();

[[nodiscard]] bool is_plugin_disabled(
    std::string_view name, std::optional<std::string> const& repo_key, DisabledPlugins const& disabled);

// What the inspect report's `plugins` entries say, by name and by "path:<path>".
[[nodiscard]] PluginProvidesIndex parse_plugin_provides(nlohmann::json const& report);

// Reads the output of `plugin list --json` into the sorted list. Errors: "Failed to parse
// plugin list JSON: <e>", "plugin list JSON is not an array".
[[nodiscard]] Result<std::vector<InstalledPlugin>> read_installed_plugins(
    std::string_view output, DisabledPlugins const& disabled, PluginProvidesIndex const& index);

// Runs the listing and the inspect report side by side and merges them. Blocks.
[[nodiscard]] Result<std::vector<InstalledPlugin>> list_installed_plugins();

[[nodiscard]] nlohmann::ordered_json to_json(InstalledPlugin const& plugin);

// The plugin name an install source stands for, when one can be told.
[[nodiscard]] std::optional<std::string> derive_plugin_name(std::string_view source);

inline constexpr std::string_view plugin_validate_min_version = "0.2.112";

[[nodiscard]] bool is_unsupported_validate_output(std::string_view lower_combined);

// The lines of both outputs (standard error first), trimmed, blanks and repeats left out.
[[nodiscard]] std::vector<std::string> collect_unique_lines(std::string_view stderr_text, std::string_view stdout_text);

// What `plugin validate` gets for the user's text: a folder path as typed, else the installed
// plugin's folder of that name (looked up through the listing when `list_output` holds one),
// else the name.
[[nodiscard]] std::string choose_validate_target(
    std::string_view trimmed, std::optional<std::string> const& list_output);

// Whether the text names an installed plugin to be looked up (not a folder path).
[[nodiscard]] bool validate_target_needs_lookup(std::string_view trimmed);

// The command's answer: ok, messages, path, reason.
[[nodiscard]] nlohmann::ordered_json plugin_validate_result(
    std::optional<std::string> const& target, Result<AgentCliOutput> const& run);

// True for an operand the agent tool would read as an option.
[[nodiscard]] bool looks_like_option(std::string_view operand);

} // namespace pelmor
