/*
 * Builds the list of installed plugins from the agent tool's JSON listing and supports checking a
 * plugin manifest. list_installed_plugins runs the listing and the inspect report at once, turns
 * the report into an index and config.toml into a set of disabled names, then hands them to
 * read_installed_plugins, which merges them entry by entry and sorts. For validation,
 * choose_validate_target picks the operand and plugin_validate_result turns the tool's run into an
 * answer. The parsing functions work on what is passed in and keep no state between calls.
 */
#include "agent/extensions/plugins.hpp"

#include "agent/content/agent_text.hpp"
#include "agent/extensions/tool_json.hpp"
#include "agent/tool/cli_inspect.hpp"
#include "core/text_file.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/app_paths/app_paths.hpp"

#include <algorithm>
#include <future>

namespace pelmor {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using tool_json::string_member;
using tool_json::trimmed_text;

// Skips everything outside quotes, so brackets, commas and bare words need no parsing. A string
// ends only at the quote character that opened it; one that is never closed runs to the end of the
// text and is still returned.
std::vector<std::string> parse_quoted_strings(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        char quote = text[i];
        if (quote != '"' && quote != '\'') {
            ++i;
            continue;
        }
        std::string value;
        ++i;
        while (i < text.size() && text[i] != quote) {
            if (text[i] == '\\') {
                if (i + 1 < text.size())
                    value += text[i + 1];
                i += 2;
                continue;
            }
            value += text[i++];
        }
        ++i; // the closing quote (or past the end)
        if (auto trimmed = trim_unicode_space(value); !trimmed.empty())
            out.emplace_back(trimmed);
    }
    return out;
}

// Goes line by line instead of parsing TOML in full. in_plugins tells whether the current table is
// [plugins]; collecting holds an array that opened on an earlier line and has not closed yet.
// Names from several lists add up in one set.
DisabledPlugins read_disabled_plugin_names(std::string_view config_text)
{
    DisabledPlugins disabled;
    bool in_plugins = false;
    std::optional<std::string> collecting;
    auto add_all = [&](std::string_view array_text) {
        for (auto& name : parse_quoted_strings(array_text))
            disabled.insert(std::move(name));
    };
    for (auto raw : split_lines(config_text)) {
        auto line = trim_unicode_space(raw);
        if (line.starts_with('[')) {
            if (collecting)
                return disabled;
            in_plugins = line == "[plugins]";
            continue;
        }
        if (!in_plugins)
            continue;
        // The lines of an open array are joined and parsed in one piece once a closing bracket
        // turns up, so a list with one name per line reads like a list on a single line.
        if (collecting) {
            *collecting += ' ';
            *collecting += line;
            if (line.find(']') != std::string_view::npos) {
                add_all(*collecting);
                collecting.reset();
            }
            continue;
        }
        if (!line.starts_with("disabled"))
            continue;
        // substr(8) steps over the word disabled. Requiring = next, spaces aside, keeps out longer
        // keys: disabled_tools = [...] leaves _tools = [...] and is skipped.
        auto rest = trim_unicode_space(line.substr(8));
        if (!rest.starts_with('='))
            continue;
        auto value = trim_unicode_space(rest.substr(1));
        if (value.empty())
            continue;
        bool opens = value.find('[') != std::string_view::npos;
        bool closes = value.find(']') != std::string_view::npos;
        if (opens && closes)
            add_all(value);
        else if (opens)
            collecting = std::string(value);
    }
    return disabled;
}

DisabledPlugins load_disabled_plugin_names()
{
    auto text = read_utf8_file(user_home_dir() / ".dovu" / "config.toml");
    return text ? read_disabled_plugin_names(*text) : DisabledPlugins {};
}

// An exact match by set lookup comes first; the loop then tries qualified forms. For the name
// lint, the member acme/lint matches through its last segment. For the repo key acme/kit, both
// acme/kit and host/acme/kit match, while bigacme/kit does not, because a slash must come before
// the key.
bool is_plugin_disabled(std::string_view name, std::optional<std::string> const& repo_key, DisabledPlugins const& disabled)
{
    if (disabled.empty())
        return false;
    if (disabled.contains(std::string(name)))
        return true;
    for (auto const& raw : disabled) {
        auto member = trim_unicode_space(raw);
        if (member.empty())
            continue;
        if (auto slash = member.rfind('/'); slash != std::string_view::npos && member.substr(slash + 1) == name)
            return true;
        if (repo_key && (member == *repo_key || member.ends_with("/" + *repo_key)))
            return true;
    }
    return false;
}

namespace {

    // In nlohmann, is_number_integer is true for unsigned numbers as well, so those are taken
    // first and the second test only has to rule out negatives. Negative, floating-point and
    // non-numeric values count as 0.
    std::uint32_t low_count(json const& value)
    {
        if (value.is_number_unsigned())
            return static_cast<std::uint32_t>(value.get<std::uint64_t>());
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
            return static_cast<std::uint32_t>(value.get<std::int64_t>());
        return 0;
    }

    PluginProvides provides_of(json const& value)
    {
        PluginProvides out;
        if (!value.is_object())
            return out;
        if (auto v = value.find("skills"); v != value.end())
            out.skills = low_count(*v);
        if (auto v = value.find("agents"); v != value.end())
            out.agents = low_count(*v);
        if (auto v = value.find("hooks"); v != value.end() && v->is_boolean())
            out.hooks = v->get<bool>();
        if (auto v = value.find("mcpServers"); v != value.end())
            out.mcp_servers = low_count(*v);
        else if (auto w = value.find("mcp_servers"); w != value.end())
            out.mcp_servers = low_count(*w);
        return out;
    }

    // The text member `key` when present: its trimmed text, or nothing for a blank or mistyped
    // value. `present` tells whether the key was there at all.
    std::optional<std::string> member_text(json const& entry, char const* key, bool& present)
    {
        auto found = entry.find(key);
        present = found != entry.end();
        if (!present || !found->is_string())
            return std::nullopt;
        return trimmed_text(found->get_ref<std::string const&>());
    }

    // The first present key among `keys` decides.
    std::optional<std::string> first_key_text(json const& entry, std::initializer_list<char const*> keys)
    {
        for (auto key : keys) {
            bool present = false;
            auto text = member_text(entry, key, present);
            // A present key with a blank or mistyped value ends the search: with id set to "" and
            // pluginId to "x", the answer is nothing, not x.
            if (present)
                return text;
        }
        return std::nullopt;
    }

    std::optional<InstalledPlugin> installed_plugin_of(
        json const& entry, DisabledPlugins const& disabled, PluginProvidesIndex const& index)
    {
        if (!entry.is_object())
            return std::nullopt;
        InstalledPlugin plugin;
        auto identifier = first_key_text(entry, { "id", "pluginId" });
        std::optional<std::string> name;
        std::optional<std::string> id_market;
        if (identifier) {
            // lint@acme gives the name lint and the marketplace acme. With @acme nothing stands
            // before the sign, so the whole identifier becomes the name. For lint@inline or
            // lint@inline[1] the right part is not kept as a marketplace.
            if (auto at = identifier->find('@'); at != std::string::npos) {
                auto left = std::string(trim_unicode_space(std::string_view(*identifier).substr(0, at)));
                auto right = std::string(trim_unicode_space(std::string_view(*identifier).substr(at + 1)));
                if (left.empty())
                    name = *identifier;
                else {
                    name = left;
                    if (!right.empty() && !ascii_iequals(right, "inline") && !ascii_istarts_with(right, "inline["))
                        id_market = right;
                }
            } else
                name = *identifier;
        }
        if (auto own = trimmed_text(string_member(entry, "name").value_or("")))
            name = own;
        if (!name)
            return std::nullopt;
        plugin.name = *name;
        plugin.version = trimmed_text(string_member(entry, "version").value_or(""));
        plugin.source = trimmed_text(string_member(entry, "source").value_or(""));
        if (!plugin.source && identifier)
            plugin.source = identifier;
        plugin.marketplace = first_key_text(entry, { "marketplace", "marketplaceName" });
        if (!plugin.marketplace)
            plugin.marketplace = id_market;
        plugin.path = first_key_text(entry, { "installPath", "path" });
        // Without a key of its own the plugin gets its whole id, marketplace part included, so
        // is_plugin_disabled may compare lint@acme here.
        plugin.repo_key = first_key_text(entry, { "repo_key", "repoKey", "id" });
        if (auto status = string_member(entry, "status"))
            if (auto word = trimmed_text(*status))
                plugin.status = *word;
        // An explicit false in the listing is final. If enabled is true, missing or mistyped, the
        // disabled set decides, so config.toml can still turn the plugin off.
        auto enabled = entry.find("enabled");
        if (enabled != entry.end() && enabled->is_boolean() && !enabled->get<bool>())
            plugin.enabled = false;
        else
            plugin.enabled = !is_plugin_disabled(plugin.name, plugin.repo_key, disabled);
        // info points into index, so nothing may change the index while it is in use. The path is
        // tried before the name because it tells apart plugins that share a name; the "path:"
        // prefix separates the two kinds of key in one map.
        InspectPluginInfo const* info = nullptr;
        if (!index.empty()) {
            if (plugin.path)
                if (auto found = index.find("path:" + *plugin.path); found != index.end())
                    info = &found->second;
            if (!info)
                if (auto found = index.find(plugin.name); found != index.end())
                    info = &found->second;
        }
        // The first source that has a scope settles it: the entry itself, the inspect report, the
        // marketplace, and last a path containing "plugins", which gives "user".
        plugin.scope = trimmed_text(string_member(entry, "scope").value_or(""));
        if (!plugin.scope && info && info->scope)
            plugin.scope = info->scope;
        if (!plugin.scope && plugin.marketplace)
            plugin.scope = plugin.marketplace;
        if (!plugin.scope && plugin.path
            && (plugin.path->find("installed-plugins") != std::string::npos || plugin.path->find("plugins") != std::string::npos))
            plugin.scope = "user";
        // Without a word from the inspect report, only the entry's own servers are counted: an
        // mcpServers object with two members gives mcp_servers 2 and leaves the other fields at
        // their defaults.
        if (info && info->provides)
            plugin.provides = info->provides;
        else if (auto servers = entry.find("mcpServers"); servers != entry.end() && servers->is_object() && !servers->empty())
            plugin.provides = PluginProvides { .mcp_servers = static_cast<std::uint32_t>(servers->size()) };
        return plugin;
    }

} // namespace

PluginProvidesIndex parse_plugin_provides(json const& report)
{
    PluginProvidesIndex index;
    if (!report.is_object())
        return index;
    auto plugins = report.find("plugins");
    if (plugins == report.end() || !plugins->is_array())
        return index;
    for (auto const& element : *plugins) {
        if (!element.is_object())
            continue;
        auto name = trimmed_text(string_member(element, "name").value_or(""));
        if (!name)
            continue;
        InspectPluginInfo info { .scope = trimmed_text(string_member(element, "scope").value_or("")) };
        if (auto provides = element.find("provides"); provides != element.end())
            info.provides = provides_of(*provides);
        // This has to copy info, because the assignment under the name moves it away afterwards.
        if (auto path = trimmed_text(string_member(element, "path").value_or("")))
            index["path:" + *path] = info;
        index[*name] = std::move(info);
    }
    return index;
}

// Empty output counts as no plugins, while text that does not parse or holds no list is an error.
// Entries that are not objects or give no name are left out without an error.
Result<std::vector<InstalledPlugin>> read_installed_plugins(
    std::string_view output, DisabledPlugins const& disabled, PluginProvidesIndex const& index)
{
    if (output.empty())
        return std::vector<InstalledPlugin> {};
    auto parsed = tool_json::parse_document(output);
    if (!parsed)
        return fail(Errc::invalid_argument, "Failed to parse plugin list JSON: " + parsed.error());
    json const* entries = nullptr;
    if (parsed->is_array())
        entries = &*parsed;
    else if (parsed->is_object() && parsed->contains("installed") && (*parsed)["installed"].is_array())
        entries = &(*parsed)["installed"];
    else if (parsed->is_object() && parsed->contains("plugins") && (*parsed)["plugins"].is_array())
        entries = &(*parsed)["plugins"];
    if (!entries)
        return fail(Errc::invalid_argument, "plugin list JSON is not an array");
    // The lower-cased name is worked out once per plugin, not in each comparison. Equal names are
    // ordered by repo key, a missing one counting as empty, and stable_sort keeps the listing's
    // order for the rest.
    std::vector<std::pair<std::string, InstalledPlugin>> keyed;
    for (auto const& entry : *entries)
        if (auto plugin = installed_plugin_of(entry, disabled, index))
            keyed.emplace_back(agent_text::unicode_lower(plugin->name), std::move(*plugin));
    std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second.repo_key.value_or("") < b.second.repo_key.value_or("");
    });
    std::vector<InstalledPlugin> out;
    out.reserve(keyed.size());
    for (auto& [key, plugin] : keyed)
        out.push_back(std::move(plugin));
    return out;
}

// The inspect report only enriches the list: without it the index is empty and the plugins are
// still returned. A failed listing fails the whole call.
Result<std::vector<InstalledPlugin>> list_installed_plugins()
{
    auto inspect = std::async(std::launch::async, [] { return run_cli_inspect_json(std::nullopt, cli_inspect_limit); });
    auto run = run_agent_cli_with_timeout({ "plugin", "list", "--json" }, std::chrono::seconds(30));
    // Waits for the report before the listing is checked. Returning earlier would save no time,
    // since the destructor of a future from std::async blocks until its task ends.
    auto report = inspect.get();
    if (!run)
        return std::unexpected(std::move(run.error()));
    if (!run->success)
        return fail(tool_json::failure_detail(*run, "dovu plugin list failed"));
    if (run->stdout_text.empty())
        return std::vector<InstalledPlugin> {};
    auto disabled = load_disabled_plugin_names();
    auto index = report.report ? parse_plugin_provides(*report.report) : PluginProvidesIndex {};
    return read_installed_plugins(run->stdout_text, disabled, index);
}

ojson to_json(InstalledPlugin const& plugin)
{
    ojson out { { "name", plugin.name } };
    auto put = [&](char const* key, std::optional<std::string> const& value) {
        if (value)
            out[key] = *value;
    };
    put("version", plugin.version);
    put("source", plugin.source);
    put("marketplace", plugin.marketplace);
    put("path", plugin.path);
    out["status"] = plugin.status;
    out["enabled"] = plugin.enabled;
    put("repoKey", plugin.repo_key);
    put("scope", plugin.scope);
    if (plugin.provides)
        out["provides"] = ojson { { "skills", plugin.provides->skills }, { "agents", plugin.provides->agents },
            { "hooks", plugin.provides->hooks }, { "mcpServers", plugin.provides->mcp_servers } };
    return out;
}

namespace {

    // Repeated endings go too: tools.git.git becomes tools. A bare .git becomes empty, which
    // plugin_name_or_none turns into nothing.
    std::string_view without_git_suffixes(std::string_view text)
    {
        while (text.ends_with(".git"))
            text.remove_suffix(4);
        return text;
    }

    std::optional<std::string> plugin_name_or_none(std::string_view text)
    {
        if (text.empty())
            return std::nullopt;
        return std::string(text);
    }

} // namespace

// The order of the rules matters: remotes and URLs can contain @ and / themselves, so they have to
// be handled before the looser name@marketplace and owner/name forms at the end.
std::optional<std::string> derive_plugin_name(std::string_view source)
{
    auto t = trim_unicode_space(source);
    if (t.empty())
        return std::nullopt;
    // A fragment names the plugin unless it holds a slash, backslash or colon: acme/tools#lint?x
    // gives lint. In acme/tools#feature/x the fragment is passed over and the base acme/tools goes
    // on to the rules below, giving tools.
    if (auto hash = t.find('#'); hash != std::string_view::npos) {
        auto base = trim_unicode_space(t.substr(0, hash));
        auto fragment = t.substr(hash + 1);
        fragment = trim_unicode_space(fragment.substr(0, fragment.find('?')));
        if (!fragment.empty() && fragment.find_first_of("/\\:") == std::string_view::npos)
            return std::string(fragment);
        if (base.empty())
            return std::nullopt;
        t = base;
    }
    // A remote ending in :acme/tools.git gives tools. With neither colon nor slash, find_last_of
    // returns npos, and npos + 1 wraps to 0, which keeps the whole text.
    if (t.size() >= 4 && t.starts_with("git@")) {
        auto cut = t.find_last_of(":/");
        return plugin_name_or_none(without_git_suffixes(t.substr(cut + 1)));
    }
    if (t.find("://") != std::string_view::npos) {
        while (t.ends_with('/'))
            t.remove_suffix(1);
        return plugin_name_or_none(without_git_suffixes(t.substr(t.rfind('/') + 1)));
    }
    // Absolute, home and drive-letter paths give their last part: ~/work/lint/ gives lint. A path
    // made of slashes alone is trimmed to nothing and has no name.
    if (t.starts_with('/') || t.starts_with('~') || (t.size() >= 3 && t[1] == ':' && (t[2] == '\\' || t[2] == '/'))) {
        while (!t.empty() && (t.back() == '/' || t.back() == '\\'))
            t.remove_suffix(1);
        auto cut = t.find_last_of("/\\");
        return plugin_name_or_none(cut == std::string_view::npos ? t : t.substr(cut + 1));
    }
    // acme/lint@market loses the part from @ on and then the owner, which leaves lint. Text that
    // starts with @ gives nothing.
    if (auto at = t.find('@'); at != std::string_view::npos) {
        auto prefix = t.substr(0, at);
        if (prefix.empty())
            return std::nullopt;
        if (auto slash = prefix.rfind('/'); slash != std::string_view::npos)
            return plugin_name_or_none(prefix.substr(slash + 1));
        return std::string(prefix);
    }
    if (auto slash = t.rfind('/'); slash != std::string_view::npos)
        return plugin_name_or_none(t.substr(slash + 1));
    return std::string(t);
}

// The phrases are in lower case, so the text must be lowered beforehand, as plugin_validate_result
// does. Those about a subcommand are enough alone; the more general ones count only if the text
// also mentions validate.
bool is_unsupported_validate_output(std::string_view lower)
{
    auto has = [&](std::string_view phrase) { return lower.find(phrase) != std::string_view::npos; };
    if (has("unrecognized subcommand") || has("unknown subcommand") || has("unexpected subcommand") || has("invalid subcommand"))
        return true;
    return has("validate")
        && (has("unexpected argument") || has("unrecognized") || has("unknown command") || has("unknown argument"));
}

std::vector<std::string> collect_unique_lines(std::string_view stderr_text, std::string_view stdout_text)
{
    std::vector<std::string> out;
    for (auto text : { stderr_text, stdout_text })
        for (auto raw : split_lines(text)) {
            auto line = std::string(trim_unicode_space(raw));
            if (!line.empty() && std::find(out.begin(), out.end(), line) == out.end())
                out.push_back(std::move(line));
        }
    return out;
}

namespace {

    // One slash or backslash is enough, so acme/lint counts as a folder path, while remotes and
    // URLs are kept out despite their slashes.
    bool is_folder_path_text(std::string_view t)
    {
        bool git_like = t.starts_with("git@") || t.find("://") != std::string_view::npos;
        return !git_like && (t.starts_with('~') || t.find_first_of("/\\") != std::string_view::npos);
    }

    std::string validate_name_part(std::string_view t)
    {
        return std::string(trim_unicode_space(t.substr(0, t.find('@'))));
    }

} // namespace

bool validate_target_needs_lookup(std::string_view t)
{
    return !t.empty() && !is_folder_path_text(t) && !validate_name_part(t).empty();
}

// For lint@acme, a listing entry named lint gives its path; an entry of that name without a path
// does not end the search. Output that is missing, unreadable or not an array is no error here and
// gives the bare name.
std::string choose_validate_target(std::string_view t, std::optional<std::string> const& list_output)
{
    if (is_folder_path_text(t))
        return std::string(t);
    auto name = validate_name_part(t);
    if (name.empty())
        return std::string(t);
    if (!list_output || list_output->empty())
        return name;
    auto parsed = tool_json::parse_document(*list_output);
    if (!parsed || !parsed->is_array())
        return name;
    for (auto const& element : *parsed) {
        auto own = string_member(element, "name");
        if (!own || trim_unicode_space(*own) != name)
            continue;
        if (auto path = trimmed_text(string_member(element, "path").value_or("")))
            return *path;
    }
    return name;
}

// Starts from a failed answer and fills it in for one of three outcomes: the run returned an
// error, the tool does not know the command, or it gave a verdict. A verdict leaves reason null.
ojson plugin_validate_result(std::optional<std::string> const& target, Result<AgentCliOutput> const& run)
{
    ojson out { { "ok", false }, { "messages", ojson::array() }, { "path", nullptr }, { "reason", nullptr } };
    if (target)
        out["path"] = *target;
    if (!run) {
        out["messages"].push_back(run.error().message);
        if (ascii_lower(run.error().message).find("not found") != std::string::npos)
            out["reason"] = "cli_missing";
        return out;
    }
    // Both streams are joined because the complaint may be on either. The lowered copy serves only
    // the phrase test; messages keep their original case.
    auto combined = ascii_lower(trim_unicode_space(run->stderr_text + "\n" + run->stdout_text));
    if (!combined.empty() && is_unsupported_validate_output(combined)) {
        out["messages"].push_back("This Pelmor CLI does not support `plugin validate`; version "
            + std::string(plugin_validate_min_version)
            + " or newer is required. Run `dovu update`, then fully restart the app.");
        out["reason"] = "cli_too_old";
        return out;
    }
    auto lines = collect_unique_lines(run->stderr_text, run->stdout_text);
    // A tool that prints nothing still yields one message, chosen by its success flag.
    if (lines.empty())
        lines.emplace_back(run->success ? "Plugin manifest is valid." : "Plugin validation failed.");
    out["ok"] = run->success;
    out["messages"] = lines;
    return out;
}

bool looks_like_option(std::string_view operand)
{
    return operand.starts_with('-');
}

} // namespace pelmor
