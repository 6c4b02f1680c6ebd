/*
 * Gathers plugin marketplace data from three places: listings printed by the agent's command-line
 * tool, plugin folders in the local marketplace copies, and a catalogue fetched over HTTP. The two
 * listing calls run the tool and hand its standard output to a reader, which picks the JSON array
 * out of several accepted shapes and turns entries into structs; an entry it cannot use is
 * dropped, while an unusable document is an error. The folder scan goes from cache to marketplace
 * to plugin, reads one manifest per plugin and finds a logo that lies inside the plugin's folder.
 * No results are kept between calls, so each call reads its source again. The to_json overloads
 * turn the structs into ordered JSON, leaving out optional texts that are not set.
 */
#include "agent/extensions/marketplace.hpp"

#include "agent/extensions/tool_json.hpp"
#include "agent/tool/agent_cli.hpp"
#include "agent/tool/mirrors.hpp"
#include "core/atomic_writer.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/http/http_client.hpp"
#include "foundation/settings/settings.hpp"
#include "platform/canonical_path.hpp"

#include <algorithm>
#include <cstdlib>

namespace pelmor {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

    using tool_json::string_member;
    using tool_json::trimmed_text;

    // A blank text comes back as none, the same as a missing one, so callers need a single test
    // before they fall back to another member.
    std::optional<std::string> trimmed_member(json const& object, char const* key)
    {
        auto text = string_member(object, key);
        return text ? trimmed_text(*text) : std::nullopt;
    }

    // Maps one listing entry to a source, or to nothing when it is not an object or has no usable
    // name. The "source" member may be a text, which then gives the kind, or an object, which then
    // serves as a second place to look for the URL, path and branch.
    std::optional<MarketplaceSource> marketplace_source_of(json const& entry)
    {
        if (!entry.is_object())
            return std::nullopt;
        auto name = trimmed_member(entry, "name");
        if (!name)
            return std::nullopt;
        MarketplaceSource source { .name = *name, .kind = "git" };
        json const* inner = nullptr;
        if (auto found = entry.find("source"); found != entry.end() && found->is_object())
            inner = &*found;
        // The first key that holds a text ends the search, even when that text is blank. With
        // "source" blank and "kind" set to "local", the kind therefore stays at the default "git".
        for (char const* key : { "source", "kind", "type" }) {
            if (auto text = string_member(entry, key)) {
                if (auto kind = trimmed_text(*text))
                    source.kind = *kind;
                break;
            }
        }
        std::optional<std::string_view> url_text = string_member(entry, "url");
        // Inside the nested object "git" is read only when there is no "url" key at all; a "url"
        // that is not a text does not fall through to it.
        if (!url_text && inner)
            url_text = inner->contains("url") ? string_member(*inner, "url") : string_member(*inner, "git");
        if (url_text)
            source.url = trimmed_text(*url_text);
        if (!source.url) {
            if (auto repo = trimmed_member(entry, "repo")) {
                source.url = repo->find("://") != std::string::npos
                    ? *repo
                    : "https://" + marketplace_code_host() + "/" + *repo + ".git";
            }
        }
        std::optional<std::string_view> path_text;
        // The presence of "path" decides, not its type: a null "path" hides "installLocation", and
        // the nested object is then the only place left to look.
        if (entry.contains("path"))
            path_text = string_member(entry, "path");
        else
            path_text = string_member(entry, "installLocation");
        if (!path_text && inner)
            path_text = string_member(*inner, "path");
        if (path_text)
            source.path = trimmed_text(*path_text);
        // The order is the reverse of that for URL and path: the nested object's branch wins over
        // the entry's own.
        std::optional<std::string_view> branch_text = inner ? string_member(*inner, "branch") : std::nullopt;
        if (!branch_text)
            branch_text = string_member(entry, "branch");
        if (branch_text)
            source.branch = trimmed_text(*branch_text);
        return source;
    }

    // Tells a location from a marketplace name by its shape alone, without touching the disk. A
    // relative path such as "./tools" does not match and is treated as a name.
    bool looks_like_location(std::string_view text)
    {
        if (text.starts_with('/') || text.starts_with('~'))
            return true;
        // A Windows drive path such as "C:\x" or "C:/x". The length test has to come first,
        // because it guards the reads of the second and third characters.
        if (text.size() >= 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/'))
            return true;
        if (text.find("://") != std::string_view::npos)
            return true;
        return text.size() >= 4 && (text.starts_with("git@") || text.ends_with(".git"));
    }

    // Reads a count under either spelling of its key. The snake-case key wins by being present, so
    // "skill_count": "3" next to "skillCount": 3 gives none. Texts and fractions are not counts,
    // and a negative number reads as none.
    std::optional<std::uint32_t> count_member(json const& entry, char const* snake, char const* camel)
    {
        json const* value = nullptr;
        if (auto found = entry.find(snake); found != entry.end())
            value = &*found;
        else if (auto other = entry.find(camel); other != entry.end())
            value = &*other;
        if (!value || !value->is_number_integer())
            return std::nullopt;
        // nlohmann's is_number_integer also holds for unsigned values, so the two storage forms
        // are told apart here and only the signed one needs the test for a negative number.
        if (value->is_number_unsigned())
            return static_cast<std::uint32_t>(value->get<std::uint64_t>());
        auto signed_value = value->get<std::int64_t>();
        if (signed_value < 0)
            return std::nullopt;
        return static_cast<std::uint32_t>(signed_value);
    }

    // True only for a JSON true: a missing member, the text "true" and the number 1 all give
    // false. As in count_member, a snake-case key that is present hides the camel-case one.
    bool flag_member(json const& entry, char const* snake, char const* camel)
    {
        json const* value = nullptr;
        if (auto found = entry.find(snake); found != entry.end())
            value = &*found;
        else if (auto other = entry.find(camel); other != entry.end())
            value = &*other;
        return value && value->is_boolean() && value->get<bool>();
    }

    // An object counts as false even when it has members, because only arrays are accepted.
    bool non_empty_array(json const& object, char const* key)
    {
        auto found = object.find(key);
        return found != object.end() && found->is_array() && !found->empty();
    }

    // Builds a plugin from one listing entry, filling gaps from the "name@marketplace" form of
    // "pluginId" and from the "components" object. Gives nothing when the entry has neither a name
    // nor an id, or when its status says that it is not available.
    std::optional<AvailablePlugin> available_plugin_of(json const& entry, bool listed_as_available)
    {
        if (!entry.is_object())
            return std::nullopt;
        AvailablePlugin plugin;
        auto plugin_id = trimmed_member(entry, "pluginId");
        if (auto name = trimmed_member(entry, "name"))
            plugin.name = *name;
        else if (plugin_id) {
            // "fmt@acme" gives the name "fmt". An id without '@', or with nothing before it as in
            // "@acme", is used whole, so the name is not left empty.
            auto at = plugin_id->find('@');
            auto before = at == std::string::npos ? std::string_view() : trim_unicode_space(std::string_view(*plugin_id).substr(0, at));
            plugin.name = before.empty() ? *plugin_id : std::string(before);
        } else
            return std::nullopt;
        // Entries from the "available" array skip this test, whatever their status says. Elsewhere
        // a missing status counts as available, and any other word, such as "installed", drops the
        // entry.
        if (!listed_as_available) {
            auto status = string_member(entry, "status");
            std::string_view word = status ? trim_unicode_space(*status) : std::string_view("available");
            if (!ascii_iequals(word, "available"))
                return std::nullopt;
        }
        std::optional<std::string_view> market_text;
        // A "marketplaceName" key hides "marketplace" even when its value is not a text; the id is
        // then the remaining source.
        if (entry.contains("marketplaceName"))
            market_text = string_member(entry, "marketplaceName");
        else
            market_text = string_member(entry, "marketplace");
        if (market_text)
            plugin.marketplace = trimmed_text(*market_text);
        // "fmt@acme" gives the marketplace "acme". The suffix "inline", in any letter case, is not
        // taken as a marketplace name, so such a plugin keeps none.
        if (!plugin.marketplace && plugin_id) {
            if (auto at = plugin_id->find('@'); at != std::string::npos) {
                auto after = trim_unicode_space(std::string_view(*plugin_id).substr(at + 1));
                if (!after.empty() && !ascii_iequals(after, "inline"))
                    plugin.marketplace = std::string(after);
            }
        }
        plugin.description = trimmed_member(entry, "description");
        plugin.version = trimmed_member(entry, "version");
        plugin.skill_count = count_member(entry, "skill_count", "skillCount");
        plugin.has_hooks = flag_member(entry, "has_hooks", "hasHooks");
        plugin.has_agents = flag_member(entry, "has_agents", "hasAgents");
        plugin.has_mcp = flag_member(entry, "has_mcp", "hasMcp");
        // The component lists only fill in what the direct members left unset or false. A direct
        // count of 0 is also replaced: "skill_count": 0 with three listed skills gives 3, while a
        // direct count of 5 stands.
        if (auto components = entry.find("components"); components != entry.end() && components->is_object()) {
            auto const& parts = *components;
            if (!plugin.skill_count || *plugin.skill_count == 0)
                if (auto skills = parts.find("skills"); skills != parts.end() && skills->is_array())
                    plugin.skill_count = static_cast<std::uint32_t>(skills->size());
            if (!plugin.has_hooks)
                plugin.has_hooks = non_empty_array(parts, "hooks");
            if (!plugin.has_agents)
                plugin.has_agents = non_empty_array(parts, "agents");
            if (!plugin.has_mcp)
                plugin.has_mcp = parts.contains("mcpServers") ? non_empty_array(parts, "mcpServers") : non_empty_array(parts, "mcp_servers");
        }
        return plugin;
    }

    // Leaves the key out when there is no value, so readers of the JSON see an absent member and
    // not a null. A value of 0 is still written.
    template<typename T>
    void put_optional(ojson& out, char const* key, std::optional<T> const& value)
    {
        if (value)
            out[key] = *value;
    }

} // namespace

std::string marketplace_code_host()
{
    if (char const* host = std::getenv("PELMOR_GUI_CODE_HOST"); host && *host)
        return host;
    return "github.com";
}

Result<std::vector<MarketplaceSource>> read_marketplace_list(std::string_view output)
{
    // No output at all means no marketplaces and must be caught before parsing, since an empty
    // text is not a JSON document.
    if (output.empty())
        return std::vector<MarketplaceSource> {};
    auto parsed = tool_json::parse_document(output);
    if (!parsed)
        return fail(Errc::invalid_argument, "Failed to parse marketplace list JSON: " + parsed.error());
    // Points into the parsed document, which therefore has to stay alive until the loop below is
    // done. The contains() tests come before operator[] because on a mutable json object that
    // operator would insert a missing key.
    json const* entries = nullptr;
    if (parsed->is_array())
        entries = &*parsed;
    else if (parsed->is_object() && parsed->contains("sources"))
        entries = &(*parsed)["sources"];
    else if (parsed->is_object() && parsed->contains("marketplaces"))
        entries = &(*parsed)["marketplaces"];
    // The key is chosen by presence alone, so a "sources" member that is not an array ends here as
    // an error even if "marketplaces" holds a good one.
    if (!entries || !entries->is_array())
        return fail(Errc::invalid_argument, "marketplace list JSON is not an array");
    std::vector<MarketplaceSource> sources;
    for (auto const& entry : *entries)
        if (auto source = marketplace_source_of(entry))
            sources.push_back(std::move(*source));
    return sources;
}

// Fails in three separate ways: the runner's own error is passed on unchanged, a run without
// success becomes a message built from its result, and output that cannot be read gives the
// reader's error.
Result<std::vector<MarketplaceSource>> parse_marketplace_list()
{
    auto run = run_agent_cli_with_timeout({ "plugin", "marketplace", "list", "--json" }, std::chrono::seconds(30));
    if (!run)
        return std::unexpected(std::move(run.error()));
    if (!run->success)
        return fail(tool_json::failure_detail(*run, "dovu plugin marketplace list failed", std::nullopt));
    return read_marketplace_list(run->stdout_text);
}

ojson to_json(MarketplaceSource const& source)
{
    ojson out { { "name", source.name }, { "kind", source.kind } };
    put_optional(out, "url", source.url);
    put_optional(out, "path", source.path);
    put_optional(out, "branch", source.branch);
    return out;
}

std::string marketplace_remove_location(std::string_view typed, std::vector<MarketplaceSource> const& sources)
{
    if (looks_like_location(typed))
        return std::string(typed);
    // The first source whose name matches, ignoring ASCII letter case, settles the answer; later
    // ones of the same name are not looked at. For a source "Acme" with no URL and the path
    // "/srv/acme", typing "acme" gives "/srv/acme". With neither URL nor path, or with no match,
    // the typed text goes back unchanged.
    for (auto const& source : sources) {
        if (!ascii_iequals(source.name, typed))
            continue;
        if (source.url)
            if (auto url = trim_unicode_space(*source.url); !url.empty())
                return std::string(url);
        if (source.path)
            if (auto path = trim_unicode_space(*source.path); !path.empty())
                return std::string(path);
        return std::string(typed);
    }
    return std::string(typed);
}

Result<std::vector<AvailablePlugin>> read_available_plugins(std::string_view output)
{
    if (output.empty())
        return std::vector<AvailablePlugin> {};
    auto parsed = tool_json::parse_document(output);
    if (!parsed)
        return fail(Errc::invalid_argument, "Failed to parse available plugins JSON: " + parsed.error());
    // Here the type is part of the choice, unlike in read_marketplace_list: an "available" member
    // that is not an array is passed over and "plugins" is tried next. The flag records which list
    // was used, because only entries of "available" are taken without a status test.
    json const* entries = nullptr;
    bool listed_as_available = false;
    if (parsed->is_object() && parsed->contains("available") && (*parsed)["available"].is_array()) {
        entries = &(*parsed)["available"];
        listed_as_available = true;
    } else if (parsed->is_object() && parsed->contains("plugins") && (*parsed)["plugins"].is_array())
        entries = &(*parsed)["plugins"];
    else if (parsed->is_array())
        entries = &*parsed;
    if (!entries)
        return fail(Errc::invalid_argument, "available plugins JSON is not an array");
    std::vector<AvailablePlugin> plugins;
    for (auto const& entry : *entries)
        if (auto plugin = available_plugin_of(entry, listed_as_available))
            plugins.push_back(std::move(*plugin));
    return plugins;
}

Result<std::vector<AvailablePlugin>> list_available_plugins()
{
    auto run = run_agent_cli_with_timeout({ "plugin", "list", "--json", "--available" }, std::chrono::seconds(30));
    if (!run)
        return std::unexpected(std::move(run.error()));
    if (!run->success)
        return fail(tool_json::failure_detail(*run, "dovu plugin list --available failed", std::nullopt));
    return read_available_plugins(run->stdout_text);
}

ojson to_json(AvailablePlugin const& plugin)
{
    // The status is a constant because available_plugin_of has already dropped entries with any
    // other status.
    ojson out { { "name", plugin.name }, { "status", "available" } };
    put_optional(out, "marketplace", plugin.marketplace);
    put_optional(out, "description", plugin.description);
    put_optional(out, "version", plugin.version);
    put_optional(out, "skillCount", plugin.skill_count);
    out["hasHooks"] = plugin.has_hooks;
    out["hasAgents"] = plugin.has_agents;
    out["hasMcp"] = plugin.has_mcp;
    return out;
}

// ---- the metadata index of the local marketplace copies

std::vector<fs::path> marketplace_cache_folders()
{
    // The session data mode in the settings selects the first folder, so the settings are loaded
    // on each call. Folders are listed whether or not they exist; the scan skips the missing ones.
    auto settings = load_app_settings();
    return {
        agent_home_dir(settings.session_data_mode) / "marketplace-cache",
        user_home_dir() / ".dovu" / "marketplace-cache",
        app_home_dir() / "agent-home" / "marketplace-cache",
    };
}

namespace {

    bool market_is_folder(fs::path const& path)
    {
        // The error_code overload turns a missing or unreadable folder into false where the other
        // overload could throw.
        std::error_code ec;
        return fs::is_directory(path, ec);
    }

    // Lists the direct child folders. One that cannot be opened gives an empty list, and a failure
    // part way keeps what was found so far. The order is whatever the file system yields, so
    // callers must not rely on it.
    std::vector<fs::path> sub_folders(fs::path const& folder)
    {
        std::vector<fs::path> out;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            return out;
        for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
            if (ec)
                break;
            // A link is not followed: a marketplace or plugin folder that points elsewhere
            // could make any file on the machine its "logo".
            std::error_code status_ec;
            auto status = it->symlink_status(status_ec);
            if (!status_ec && fs::is_directory(status))
                out.push_back(it->path());
        }
        return out;
    }

    // Names that are not valid UTF-8 are refused because this text ends up in JSON, and nlohmann's
    // dump throws on invalid UTF-8 by default.
    std::optional<std::string> folder_name_text(fs::path const& folder)
    {
        auto name = folder.filename().string();
        if (!is_valid_utf8(name))
            return std::nullopt;
        return name;
    }

    // A text member of `object`, trimmed, when it is not blank.
    std::optional<std::string> text_of(json const& object, char const* key)
    {
        if (!object.is_object())
            return std::nullopt;
        auto text = string_member(object, key);
        return text ? trimmed_text(*text) : std::nullopt;
    }

    // The first of two sources: the first when it is a text (blank counts as none), else the
    // second.
    std::optional<std::string> text_else(json const& first_object, char const* first_key, json const& second_object,
        char const* second_key)
    {
        // A blank first text returns none here and does not reach the second source: a
        // "shortDescription" of spaces hides a filled "description".
        if (first_object.is_object())
            if (auto text = string_member(first_object, first_key))
                return trimmed_text(*text);
        return text_of(second_object, second_key);
    }

    // Takes the name from the manifest, else from the folder, and gives nothing if neither is
    // usable. A manifest that parsed but is not an object still yields a record, with just the
    // folder's name and perhaps a logo.
    std::optional<PluginMetadata> metadata_from_manifest(
        fs::path const& plugin_folder, fs::path const& manifest_folder, json const& manifest)
    {
        static json const no_object = json::object();
        PluginMetadata meta;
        meta.root_path = plugin_folder;
        if (auto name = text_of(manifest, "name"))
            meta.name = *name;
        else if (auto folder = folder_name_text(plugin_folder))
            meta.name = *folder;
        else
            return std::nullopt;
        if (manifest.is_object()) {
            // The contains() test has to come first, since operator[] on a const json must not be
            // used with a missing key. The static empty object gives the reference something
            // lasting to bind to when there is no "interface", so the reads below need no extra
            // branch.
            auto const& face = manifest.contains("interface") && manifest["interface"].is_object() ? manifest["interface"] : no_object;
            meta.display_name = text_of(face, "displayName");
            meta.description = text_else(face, "shortDescription", manifest, "description");
            meta.long_description = text_of(face, "longDescription");
            meta.version = text_of(manifest, "version");
            meta.category = text_of(face, "category");
            std::optional<std::string> author;
            // The author may be a plain text or an object with a "name". Unlike text_else, a blank
            // author does not end the search: it falls back to "developerName".
            if (auto found = manifest.find("author"); found != manifest.end()) {
                if (found->is_string())
                    author = trimmed_text(found->get_ref<std::string const&>());
                else if (found->is_object())
                    author = text_of(*found, "name");
            }
            meta.author = author ? author : text_of(face, "developerName");
            meta.homepage = text_else(manifest, "homepage", face, "websiteURL");
            meta.repository = text_of(manifest, "repository");
            meta.license = text_of(manifest, "license");
            if (auto keywords = manifest.find("keywords"); keywords != manifest.end() && keywords->is_array())
                for (auto const& word : *keywords)
                    if (word.is_string())
                        if (auto text = trimmed_text(word.get_ref<std::string const&>()))
                            meta.keywords.push_back(*text);
        }
        meta.logo_path = find_plugin_logo(plugin_folder, manifest_folder, manifest.is_object() ? manifest : no_object);
        return meta;
    }

    // The first candidate that can be read and parsed supplies the whole record; manifests are not
    // merged. One that is missing, too large, not UTF-8 or not JSON is skipped, and if none is
    // left the folder's own name and the usual logo files make up the record.
    std::optional<PluginMetadata> read_plugin_folder(fs::path const& plugin_folder)
    {
        fs::path const candidates[] = {
            plugin_folder / ".dovu-plugin" / "plugin.json",
            plugin_folder / ".codex-plugin" / "plugin.json",
            plugin_folder / ".claude-plugin" / "plugin.json",
            plugin_folder / "plugin.json",
            plugin_folder / "codex" / ".codex-plugin" / "plugin.json",
        };
        for (auto const& candidate : candidates) {
            auto bytes = read_file_bytes(candidate, plugin_manifest_cap);
            if (!bytes || !*bytes || !is_valid_utf8(**bytes))
                continue;
            auto manifest = tool_json::parse_document(**bytes);
            if (!manifest)
                continue;
            // The folder holding the manifest is passed along because logo references are tried
            // against it first: for ".dovu-plugin/plugin.json" that is ".dovu-plugin", not the
            // plugin folder.
            if (auto meta = metadata_from_manifest(plugin_folder, candidate.parent_path(), *manifest))
                return meta;
        }
        auto name = folder_name_text(plugin_folder);
        if (!name)
            return std::nullopt;
        PluginMetadata meta { .name = *name, .root_path = plugin_folder };
        meta.logo_path = find_plugin_logo(plugin_folder, plugin_folder, json::object());
        return meta;
    }

    // Links and ".." are resolved on both sides before comparing, so the test is about where the
    // file really lies and not how its path is spelled.
    bool is_regular_inside(fs::path const& candidate, fs::path const& plugin_folder)
    {
        // Most candidates do not exist: one look before the two canonical forms.
        std::error_code exists_ec;
        if (!fs::is_regular_file(candidate, exists_ec))
            return false;
        auto root = platform::canonical_path(plugin_folder);
        auto real = platform::canonical_path(candidate);
        if (!root || !real)
            return false;
        std::error_code ec;
        if (!fs::is_regular_file(*real, ec))
            return false;
        // Compares whole path components, not characters. With the root "/p/tool", the file
        // "/p/tool-extra/logo.png" fails at "tool-extra", where a plain text prefix would have
        // matched. The end test must come before the comparison, as the file's path may be the
        // shorter one.
        auto r = root->begin();
        auto p = real->begin();
        for (; r != root->end(); ++r, ++p)
            if (p == real->end() || *p != *r)
                return false;
        // At least one component must remain after the root, so the plugin folder itself does not
        // count as inside.
        return p != real->end();
    }

} // namespace

std::optional<PluginMetadata> read_installed_plugin_folder(fs::path const& folder)
{
    // A relative path would be read against wherever the program happens to run.
    if (!folder.is_absolute())
        return std::nullopt;
    std::error_code ec;
    // symlink_status reports a link as a link, so a link to a folder fails the directory test,
    // just as in sub_folders.
    auto status = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(status))
        return std::nullopt;
    return read_plugin_folder(folder);
}

// Walks the reference one segment at a time from the base, purely on the text. The path may leave
// the plugin folder on the way; only the final place is tested. From "/p/tool/.dovu-plugin",
// "../assets//logo.png" becomes "/p/tool/assets/logo.png".
std::optional<fs::path> resolve_logo_reference(fs::path const& plugin_folder, fs::path const& base, std::string_view reference)
{
    auto text = std::string(trim_unicode_space(reference));
    if (text.empty() || text.starts_with("http://") || text.starts_with("https://") || text.starts_with("data:"))
        return std::nullopt;
    // Backslashes become slashes first, so that a reference written in the Windows way splits into
    // the same segments.
    for (auto& c : text)
        if (c == '\\')
            c = '/';
    fs::path current = base;
    std::size_t start = 0;
    // Empty segments are skipped, so a leading slash does not make the reference absolute:
    // "/assets/a.png" is still taken from the base. The bound includes the text's size because a
    // trailing slash leaves start exactly there, where substr still gives an empty part.
    while (start <= text.size()) {
        auto slash = text.find('/', start);
        auto part = std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            // At the root of the file system ".." stays where it is.
            if (current.has_parent_path() && current != current.root_path())
                current = current.parent_path();
        } else if (!part.empty() && part != ".")
            current /= std::string(part);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (!is_regular_inside(current, plugin_folder))
        return std::nullopt;
    return current;
}

std::optional<fs::path> find_plugin_logo(fs::path const& plugin_folder, fs::path const& manifest_folder, json const& manifest)
{
    // References are collected in order of preference: the "interface" logo, its composer icon,
    // then the top-level logo and icon. One that leads nowhere, such as a web address, just lets
    // the next be tried.
    std::vector<std::string> references;
    if (manifest.is_object()) {
        if (auto face = manifest.find("interface"); face != manifest.end() && face->is_object()) {
            for (char const* key : { "logo", "composerIcon" })
                if (auto text = string_member(*face, key))
                    references.emplace_back(*text);
        }
        for (char const* key : { "logo", "icon" })
            if (auto text = string_member(manifest, key))
                references.emplace_back(*text);
    }
    // Each reference is tried from the manifest's folder and then from the plugin folder.
    // "assets/logo.png" in ".dovu-plugin/plugin.json" therefore also finds the "assets" folder
    // that sits beside ".dovu-plugin".
    for (auto const& reference : references) {
        if (auto hit = resolve_logo_reference(plugin_folder, manifest_folder, reference))
            return hit;
        if (auto hit = resolve_logo_reference(plugin_folder, plugin_folder, reference))
            return hit;
    }
    // Usual file names come last and the first hit wins, so the order of this list is the order of
    // preference.
    for (char const* name : { "assets/logo-padded.png", "assets/logo-light.png", "assets/logo.png", "assets/logo.svg",
             "assets/icon.png", "assets/app-icon.png", "logo.png", "icon.png" }) {
        auto candidate = plugin_folder / name;
        if (is_regular_inside(candidate, plugin_folder))
            return candidate;
    }
    return std::nullopt;
}

std::map<std::string, PluginMetadata> scan_marketplace_manifests(std::vector<fs::path> const& cache_folders)
{
    std::map<std::string, PluginMetadata> index;
    for (auto const& cache : cache_folders) {
        if (!market_is_folder(cache))
            continue;
        for (auto const& market : sub_folders(cache)) {
            for (char const* kind : { "plugins", "external_plugins" }) {
                for (auto const& plugin_folder : sub_folders(market / kind)) {
                    auto meta = read_plugin_folder(plugin_folder);
                    if (!meta)
                        continue;
                    // The key is trimmed and lower-cased for ASCII letters, so "Fmt" and "fmt"
                    // from two marketplaces share one record; the record itself keeps the name as
                    // written.
                    auto key = ascii_lower(trim_unicode_space(meta->name));
                    auto found = index.find(key);
                    if (found == index.end()) {
                        index.emplace(std::move(key), std::move(*meta));
                        continue;
                    }
                    auto& stored = found->second;
                    // A later duplicate replaces the stored record whole when it brings a logo the
                    // stored one lacks, or a description with more bytes. With no logo on either
                    // side, 60 bytes replace 40. Equal records change nothing, so scanning the
                    // same cache folder twice gives the same index.
                    bool logo_gain = meta->logo_path && !stored.logo_path;
                    auto stored_len = stored.description ? stored.description->size() : 0;
                    auto new_len = meta->description ? meta->description->size() : 0;
                    if (logo_gain || new_len > stored_len)
                        stored = std::move(*meta);
                }
            }
        }
    }
    return index;
}

ojson to_json(PluginMetadata const& meta)
{
    ojson out { { "name", meta.name } };
    put_optional(out, "displayName", meta.display_name);
    put_optional(out, "description", meta.description);
    put_optional(out, "longDescription", meta.long_description);
    put_optional(out, "version", meta.version);
    put_optional(out, "category", meta.category);
    put_optional(out, "author", meta.author);
    put_optional(out, "homepage", meta.homepage);
    put_optional(out, "repository", meta.repository);
    put_optional(out, "license", meta.license);
    if (meta.logo_path)
        out["logoPath"] = utf8_lossy(meta.logo_path->string());
    // Paths can hold bytes that are not UTF-8, which would make dumping the JSON throw, so they
    // are converted with losses. The result is for display and may not open the folder again.
    out["rootPath"] = utf8_lossy(meta.root_path.string());
    // Written even when empty, so readers find an array here in each case.
    out["keywords"] = meta.keywords;
    return out;
}

// ---- the maker's catalogue

namespace {

    // Gets the locale after fetch_website_catalog has reduced it to one of three, so the last line
    // answers for "zh".
    std::string catalog_accept_language(std::string_view locale)
    {
        if (locale == "zh-TW")
            return "zh-TW,zh;q=0.9";
        if (locale == "en")
            return "en";
        return "zh-CN,zh;q=0.9";
    }

} // namespace

Result<WebsiteCatalog> fetch_website_catalog(std::string_view locale, std::optional<std::string> const& etag)
{
    // Any other locale falls back to "zh": "fr" asks for "locale=zh" and "catalog-zh.json".
    // Because only these three texts reach the addresses, they need no escaping.
    std::string known = locale == "zh-TW" || locale == "en" ? std::string(locale) : std::string("zh");
    // The paths below start with a slash, so one left at the end of the base would be doubled.
    auto base = without_trailing_slashes(maker_site_base());
    std::string const urls[] = {
        base + "/api/membership/v1/plugins/catalog?locale=" + known,
        base + "/downloads/pelmor/plugin-discover/catalog-" + known + ".json",
    };
    std::optional<Error> first_error;
    for (auto const& url : urls) {
        auto options = default_http_client_options("pelmor-gui");
        // The limits are set for each request, so when both addresses run out of time the call can
        // block for about 40 seconds.
        options.connect_timeout = std::chrono::seconds(10);
        options.total_timeout = std::chrono::seconds(20);
        HttpRequest request { .url = url,
            .headers = { { "Accept", "application/json" }, { "Accept-Language", catalog_accept_language(known) } } };
        // The tag comes back from the page: one that could end the header line is not sent.
        bool plain_tag = etag && !etag->empty()
            && std::none_of(etag->begin(), etag->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
        if (plain_tag)
            request.headers.emplace_back("If-None-Match", *etag);
        auto response = http_get(options, request, website_catalog_cap);
        // The order of these tests matters. Status 304 has to be caught before the range test,
        // which would report it as an HTTP error; it counts as success and hands the caller's tag
        // back. The size is tested before parsing, so an oversized body is not parsed.
        Result<WebsiteCatalog> outcome = fail("catalog unreachable");
        if (!response)
            outcome = std::unexpected(std::move(response.error()));
        else if (response->status == 304)
            outcome = WebsiteCatalog { .not_modified = true, .etag = etag };
        else if (response->status < 200 || response->status >= 300)
            outcome = fail("catalog HTTP " + std::to_string(response->status));
        else if (response->body.size() > website_catalog_cap)
            outcome = fail("catalog too large");
        else if (auto parsed = tool_json::parse_document(response->body); !parsed || !parsed->is_object())
            outcome = fail("catalog is not JSON");
        else {
            // The variable declared in the condition above is still in scope in this final branch,
            // so the parsed document can be moved and not copied.
            WebsiteCatalog got { .catalog = std::move(*parsed) };
            // Header names are compared without regard to ASCII letter case. If the tag header
            // occurs more than once the last one stays, and without one the result has no tag.
            for (auto const& [name, value] : response->headers)
                if (ascii_iequals(name, "etag"))
                    got.etag = value;
            outcome = std::move(got);
        }
        if (outcome)
            return outcome;
        // Only the first failure is kept: if the endpoint answers 503 and the static file 404, the
        // caller sees "catalog HTTP 503".
        if (!first_error)
            first_error = outcome.error();
    }
    return std::unexpected(first_error.value_or(Error { Errc::failed, "catalog unreachable" }));
}

} // namespace pelmor
