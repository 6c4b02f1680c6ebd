#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The agent tool's plugin marketplaces: the sources it follows (read and changed through its
// `plugin marketplace` sub-commands), the plugins they offer, the display metadata of the
// plugins in the local marketplace copies, and the maker's own plugin catalogue.
namespace pelmor {

struct MarketplaceSource {
    std::string name;
    std::string kind;
    std::optional<std::string> url;
    std::optional<std::string> path;
    std::optional<std::string> branch;
};

// The host that an `owner/name` repository text is cloned from (PELMOR_GUI_CODE_HOST, else
// github.com).
[[nodiscard]] std::string marketplace_code_host();

// Reads the output of `plugin marketplace list --json` (already trimmed). Errors: "Failed to
// parse marketplace list JSON: <e>", "marketplace list JSON is not an array".
[[nodiscard]] Result<std::vector<MarketplaceSource>> read_marketplace_list(std::string_view output);

// Runs the listing (30 s) and reads it. Blocks.
[[nodiscard]] Result<std::vector<MarketplaceSource>> parse_marketplace_list();

[[nodiscard]] nlohmann::ordered_json to_json(MarketplaceSource const& source);

// The location handed to `plugin marketplace remove` for what the user typed: a path, URL or
// git address as typed, else the URL (or path) of the listed source of that name.
[[nodiscard]] std::string marketplace_remove_location(
    std::string_view typed, std::vector<MarketplaceSource> const& sources);

struct AvailablePlugin {
    std::string name;
    std::optional<std::string> marketplace;
    std::optional<std::string> description;
    std::optional<std::string> version;
    std::optional<std::uint32_t> skill_count;
    bool has_hooks { false };
    bool has_agents { false };
    bool has_mcp { false };
};

// Reads the output of `plugin list --json --available`. Errors: "Failed to parse available
// plugins JSON: <e>", "available plugins JSON is not an array".
[[nodiscard]] Result<std::vector<AvailablePlugin>> read_available_plugins(std::string_view output);

// Runs the listing (30 s) and reads it. Blocks.
[[nodiscard]] Result<std::vector<AvailablePlugin>> list_available_plugins();

[[nodiscard]] nlohmann::ordered_json to_json(AvailablePlugin const& plugin);

struct PluginMetadata {
    std::string name;
    std::optional<std::string> display_name;
    std::optional<std::string> description;
    std::optional<std::string> long_description;
    std::optional<std::string> version;
    std::optional<std::string> category;
    std::optional<std::string> author;
    std::optional<std::string> homepage;
    std::optional<std::string> repository;
    std::optional<std::string> license;
    std::optional<std::filesystem::path> logo_path;
    std::filesystem::path root_path;
    std::vector<std::string> keywords;
};

// The largest plugin manifest that is read; a larger one counts as unreadable.
inline constexpr std::uint64_t plugin_manifest_cap = 1u << 20;

// The three marketplace-cache folders, in scan order (the same folder may come twice).
[[nodiscard]] std::vector<std::filesystem::path> marketplace_cache_folders();

// Every plugin folder of every marketplace in `cache_folders`, keyed by the lower-case name.
[[nodiscard]] std::map<std::string, PluginMetadata> scan_marketplace_manifests(
    std::vector<std::filesystem::path> const& cache_folders);

// The logo a manifest names (or one of the usual file names): a regular file whose canonical
// path lies inside the plugin folder's canonical path. `manifest` is an object or null.
[[nodiscard]] std::optional<std::filesystem::path> find_plugin_logo(std::filesystem::path const& plugin_folder,
    std::filesystem::path const& manifest_folder, nlohmann::json const& manifest);

// One reference of a manifest resolved against `base`: nothing for remote or inline images,
// for a place outside the plugin folder (after links are followed) and for anything but a
// regular file.
[[nodiscard]] std::optional<std::filesystem::path> resolve_logo_reference(
    std::filesystem::path const& plugin_folder, std::filesystem::path const& base, std::string_view reference);

// What an installed plugin's own folder says of it: its first readable manifest and a logo
// inside the folder. Nothing for a relative path or one that is not a folder (a link is not
// followed). Blocks.
[[nodiscard]] std::optional<PluginMetadata> read_installed_plugin_folder(std::filesystem::path const& folder);

[[nodiscard]] nlohmann::ordered_json to_json(PluginMetadata const& meta);

// The maker's plugin catalogue for one locale ("zh", "zh-TW" or "en"), with the entity tag the
// page keeps. Status "ok" (with `catalog` and `etag`), "not_modified", or an error text.
struct WebsiteCatalog {
    bool not_modified { false };
    std::optional<nlohmann::json> catalog;
    std::optional<std::string> etag;
};

inline constexpr std::uint64_t website_catalog_cap = 2u << 20;

// Asks the catalogue endpoint of the maker's site, then its static file. Errors: "catalog HTTP
// <status>", the transport's text, "catalog too large", "catalog is not JSON", or "catalog
// unreachable". Blocks.
[[nodiscard]] Result<WebsiteCatalog> fetch_website_catalog(
    std::string_view locale, std::optional<std::string> const& etag);

} // namespace pelmor
