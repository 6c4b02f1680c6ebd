#pragma once

// The application's own on/off switch for each skill and each MCP server, by name, kept in
// extensions.json in the application home, apart from the agent tool's configuration. A name
// without a switch counts as on, so a newly found skill or server is on until turned off.

#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelmor {

using ExtensionSwitches = std::unordered_map<std::string, bool>;

struct ExtensionsPrefs {
    ExtensionSwitches mcp; // MCP server name -> enabled
    ExtensionSwitches skills; // skill name -> enabled

    bool operator==(ExtensionsPrefs const&) const = default;
};

[[nodiscard]] std::filesystem::path extensions_prefs_path();

// The record as it is stored now. A missing file, or one that cannot be read at this moment,
// gives two empty maps. A damaged file (not JSON, a map that is not an object of booleans) is
// set aside as extensions.corrupt-<time>.json and reported once, then reads as two empty maps.
// Blocks: call it from a blocking-pool task or a command's own task.
[[nodiscard]] ExtensionsPrefs load_extensions_prefs();

// Writes the whole record (member `mcp`, then `skills`, two-space indent, no final line break),
// replacing the file atomically. A file that cannot be read now is not replaced.
[[nodiscard]] Result<void> save_extensions_prefs(ExtensionsPrefs const& prefs);

// Load, change, save with the file's lock held for the whole cycle, so two overlapping changes
// never lose one another. Gives the record as saved.
[[nodiscard]] Result<ExtensionsPrefs> update_extensions_prefs(std::function<void(ExtensionsPrefs&)> const& change);

// Sets one switch under the name trimmed of Unicode white space; a blank name changes nothing.
void set_extension_switch(ExtensionSwitches& switches, std::string_view name, bool enabled);

// Whether the trimmed name is on: false for a blank name; true when the map is empty or does not
// hold the name; else its switch.
[[nodiscard]] bool is_extension_enabled(ExtensionSwitches const& switches, std::string_view name);

[[nodiscard]] nlohmann::ordered_json to_json(ExtensionsPrefs const& prefs);

} // namespace pelmor
