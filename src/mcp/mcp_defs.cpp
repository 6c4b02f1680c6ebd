/*
 * Builds the list of configured MCP servers from the first source that yields one: the agent
 * tool's listing, then the JSON and TOML config files merged by name, then the tool's inspect
 * report. Each format has its own parser, and all of them produce McpServerDef values. The result
 * is kept in a single mutex-guarded cache entry, checked against its age, the agent home's path
 * and the newer time stamp of two config.toml files. Smaller helpers turn JSON objects into text
 * maps and reduce a URL to its host.
 */
#include "mcp/mcp_defs.hpp"

#include "agent/tool/child_run.hpp"
#include "agent/tool/cli_run.hpp"
#include "core/json_nesting.hpp"
#include "core/text_file.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/settings/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace pelmor::mcp {

namespace fs = std::filesystem;
using json = nlohmann::json;

PresetToolService const& preset_tool_service()
{
    // Built once on first use, so the returned reference stays valid for callers that hold on to
    // it.
    static PresetToolService const service { .word = "pelmor",
        .display_name = "Pelmor",
        .domains = { "pelmor.dev", "pelmor.ai" } };
    return service;
}

namespace {

    constexpr auto defs_cache_age = std::chrono::seconds(300);
    // Applies to each run of the tool. A collection that needs both the listing and the inspect
    // report can wait about 16 seconds.
    constexpr auto defs_tool_limit = std::chrono::seconds(8);

    // A cached list together with the facts that must still hold for it to be reused.
    struct DefsCacheEntry {
        fs::path config_path;
        std::chrono::steady_clock::time_point filled_at;
        // The newer write time of the two config.toml files in milliseconds, taken before the list
        // was built; 0 when neither could be read.
        std::uint64_t stamp = 0;
        std::vector<McpServerDef> defs;
    };

    std::mutex& defs_cache_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    // Hold defs_cache_mutex for as long as the returned reference is in use.
    std::optional<DefsCacheEntry>& defs_cache()
    {
        static std::optional<DefsCacheEntry> entry;
        return entry;
    }

    std::uint64_t file_stamp_ms(fs::path const& path)
    {
        std::error_code error;
        auto when = fs::last_write_time(path, error);
        // A missing file counts as 0, so in the std::max of the caller the other file's time
        // decides.
        if (error)
            return 0;
        // The file clock may count from another epoch than the system clock, so the time is
        // converted before it is turned into milliseconds.
        auto system = std::chrono::file_clock::to_sys(when);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }

    std::optional<std::string> text_member(json const& object, char const* key)
    {
        auto it = object.find(key);
        if (it != object.end() && it->is_string())
            return it->get<std::string>();
        return std::nullopt;
    }

    // Elements that are not strings are dropped: ["a", 1, "b"] gives a and b. An empty array gives
    // an empty list, which differs from nothing.
    std::optional<std::vector<std::string>> text_list_member(json const& object, char const* key)
    {
        auto it = object.find(key);
        if (it == object.end() || !it->is_array())
            return std::nullopt;
        std::vector<std::string> items;
        for (auto const& item : *it) {
            if (item.is_string())
                items.push_back(item.get<std::string>());
        }
        return items;
    }

    // The pointer leads into `object` and is good only while that value lives unchanged.
    json const* member_of(json const& object, char const* key)
    {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    std::optional<std::string> default_transport(McpServerDef const& def)
    {
        // The URL is tested first, so a server with both a URL and a command counts as "http".
        if (def.url)
            return "http";
        if (def.command)
            return "stdio";
        return std::nullopt;
    }

    // Runs the agent tool with `args` in the project folder and gives its output parsed as
    // JSON, or nothing when it is missing, fails, times out (its group is ended) or prints
    // something else.
    std::optional<json> tool_json(std::vector<std::string> args, std::optional<std::string_view> project)
    {
        auto tool = locate_cli_tool();
        if (!tool)
            return std::nullopt;
        ChildRunRequest request { .program = tool->string(), .arguments = std::move(args), .agent_home = chats_agent_home() };
        if (project) {
            auto folder = trim_unicode_space(*project);
            // A blank project sets no folder, just as if none had been given.
            if (!folder.empty())
                request.working_folder = fs::path(std::string(folder));
        }
        auto run = run_child_to_completion(request, defs_tool_limit);
        // Output of a run that failed is ignored, even if it would parse.
        if (!run || !run->status.success())
            return std::nullopt;
        auto out = std::string(trim_unicode_space(utf8_lossy(run->stdout_bytes)));
        auto parsed = parse_json_within(out, outside_json_depth_limit);
        if (!parsed)
            return std::nullopt;
        return std::move(*parsed);
    }

    // The trimmed `name` of a listed server; "" when the element is not a server.
    std::string listed_name(json const& item)
    {
        if (!item.is_object())
            return {};
        auto name = text_member(item, "name");
        return name ? std::string(trim_unicode_space(*name)) : std::string();
    }

    std::string rest_after_prefix(std::string_view inner)
    {
        // 12 is the length of "mcp_servers.". The caller must have checked that prefix, since
        // substr throws when the text is shorter.
        return std::string(trim_unicode_space(inner.substr(12)));
    }

    // Says which part of the current server the key lines go to: its own fields, its env or its
    // headers.
    enum class TableKind { main, env, headers };

} // namespace

// Strings are taken as they are and other values as their JSON text, so 8080 becomes "8080" and
// true becomes "true". Nulls are skipped, and an object with nothing left gives no map at all, so
// callers see a single form of "none".
std::optional<McpTextMap> mcp_text_map(json const* member)
{
    if (!member || !member->is_object())
        return std::nullopt;
    McpTextMap map;
    for (auto const& [key, value] : member->items()) {
        if (value.is_null())
            continue;
        map[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    if (map.empty())
        return std::nullopt;
    return map;
}

// Copying into a std::map sorts by key in byte order, so text written from the result does not
// depend on the order of the source map.
std::map<std::string, std::string> sorted_entries(McpTextMap const& map)
{
    return { map.begin(), map.end() };
}

// The list may be the root itself or an array under `servers` or `mcpServers`; with any other
// shape the result is empty, and the collector moves on to the config files.
std::vector<McpServerDef> mcp_defs_from_listing(json const& root)
{
    json const* list = nullptr;
    if (root.is_array())
        list = &root;
    else if (root.is_object()) {
        if (auto const* servers = member_of(root, "servers"); servers && servers->is_array())
            list = servers;
        else if (auto const* servers2 = member_of(root, "mcpServers"); servers2 && servers2->is_array())
            list = servers2;
    }
    std::vector<McpServerDef> defs;
    if (!list)
        return defs;
    for (auto const& item : *list) {
        auto trimmed = listed_name(item);
        if (trimmed.empty())
            continue;
        McpServerDef def { .name = trimmed };
        def.command = text_member(item, "command");
        def.url = text_member(item, "url");
        def.scope = text_member(item, "scope");
        def.args = text_list_member(item, "args");
        def.env = mcp_text_map(member_of(item, "env"));
        def.headers = mcp_text_map(member_of(item, "headers"));
        def.transport = text_member(item, "transport");
        // Needs the command and URL read above, since the default is derived from them.
        if (!def.transport)
            def.transport = default_transport(def);
        // A value that is not a boolean is ignored and leaves the field at its default.
        if (auto const* enabled = member_of(item, "enabled"); enabled && enabled->is_boolean())
            def.enabled = enabled->get<bool>();
        defs.push_back(std::move(def));
    }
    return defs;
}

// The report gives one `target` text per server in place of separate command and URL fields, so
// the parser has to decide which of the two it is.
std::vector<McpServerDef> mcp_defs_from_inspect(json const& root)
{
    std::vector<McpServerDef> defs;
    if (!root.is_object())
        return defs;
    json const* list = member_of(root, "mcpServers");
    // `mcp` is tried only when `mcpServers` is missing, not when it has the wrong type.
    if (!list)
        list = member_of(root, "mcp");
    if (!list || !list->is_array())
        return defs;
    for (auto const& item : *list) {
        auto trimmed = listed_name(item);
        if (trimmed.empty())
            continue;
        McpServerDef def { .name = trimmed };
        // Lowered so that "HTTP" matches the comparisons below.
        if (auto transport = text_member(item, "transport"))
            def.transport = ascii_lower(*transport);
        if (auto target = text_member(item, "target")) {
            auto t = std::string(trim_unicode_space(*target));
            if (!t.empty()) {
                // Either the transport or the target's own scheme makes it a URL. Otherwise the
                // whole text becomes the command, without being split into arguments: "npx pkg"
                // stays one string.
                if (def.transport == "http" || def.transport == "sse" || t.starts_with("http://")
                    || t.starts_with("https://"))
                    def.url = t;
                else
                    def.command = t;
            }
        }
        defs.push_back(std::move(def));
    }
    return defs;
}

// Reads servers keyed by name, either inside `mcpServers` or directly at the top level, and gives
// each of them the scope "user".
std::vector<McpServerDef> mcp_defs_from_user_json(json const& root)
{
    std::vector<McpServerDef> defs;
    if (!root.is_object())
        return defs;
    bool const has_servers_member = root.contains("mcpServers");
    json const* servers = &root;
    if (auto const* member = member_of(root, "mcpServers"); member && member->is_object())
        servers = member;
    std::map<std::string, json const*> ordered;
    for (auto const& [key, value] : servers->items())
        ordered.emplace(key, &value);
    for (auto const& [key, value] : ordered) {
        auto name = std::string(trim_unicode_space(key));
        if (name.empty() || !value->is_object())
            continue;
        // Without the `mcpServers` wrapper a top-level object may be an unrelated setting, so it
        // counts as a server only if it has at least one of these keys.
        if (!has_servers_member && !value->contains("command") && !value->contains("url") && !value->contains("type")
            && !value->contains("args"))
            continue;
        McpServerDef def { .name = name, .scope = "user" };
        def.command = text_member(*value, "command");
        def.url = text_member(*value, "url");
        def.args = text_list_member(*value, "args");
        def.env = mcp_text_map(member_of(*value, "env"));
        def.headers = mcp_text_map(member_of(*value, "headers"));
        // `type` takes precedence. If it is present but not a string, `transport` is not consulted
        // and the default from the URL or command applies.
        if (auto const* type = member_of(*value, "type")) {
            if (type->is_string())
                def.transport = type->get<std::string>();
        } else if (auto transport = text_member(*value, "transport")) {
            def.transport = transport;
        }
        if (!def.transport)
            def.transport = default_transport(def);
        if (auto const* enabled = member_of(*value, "enabled"); enabled && enabled->is_boolean())
            def.enabled = enabled->get<bool>();
        defs.push_back(std::move(def));
    }
    return defs;
}

// Reads single values only: quotes are taken off ('x' gives x), bare words and numbers are
// returned as text (5 gives "5"), and arrays or inline tables give nothing. An empty quoted string
// is a value, not nothing.
std::optional<std::string> parse_mcp_toml_value(std::string_view value)
{
    auto t = trim_unicode_space(value);
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
        return std::string(t.substr(1, t.size() - 2));
    if (t.empty() || t.front() == '[' || t.front() == '{')
        return std::nullopt;
    while (!t.empty() && t.back() == ',')
        t.remove_suffix(1);
    return std::string(t);
}

// Tells whether an array ends within `text` or goes on over the next lines. Brackets inside quotes
// do not count: ["a]" is still open, ["a]"] is closed.
bool mcp_args_array_closed(std::string_view text)
{
    auto open = text.find('[');
    if (open == std::string_view::npos)
        return false;
    char quote = 0;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            // Steps over the escaped character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ']') {
            return true;
        }
    }
    return false;
}

// Collects the quoted items and passes over everything between them: ["-y", "pkg"] gives -y and
// pkg. [] gives an empty list, while text without an opening or closing bracket gives nothing.
std::optional<std::vector<std::string>> parse_mcp_args_array(std::string_view text)
{
    auto t = trim_unicode_space(text);
    auto open = t.find('[');
    if (open == std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> items;
    std::string item;
    char quote = 0;
    for (std::size_t i = open + 1; i < t.size(); ++i) {
        char c = t[i];
        if (quote) {
            if (c == '\\') {
                if (i + 1 < t.size())
                    item += t[++i];
            } else if (c == quote) {
                items.push_back(std::move(item));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // item is gathered.
                item.clear();
                quote = 0;
            } else {
                item += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ']') {
            return items;
        }
    }
    return std::nullopt;
}

// A line scanner for the server tables alone, not a full TOML reader. `current` names the server
// whose table is open, `kind` says where its keys go, and `pending` gathers an args array that
// spans lines. While `current` is empty, lines other than headers are skipped.
std::vector<McpServerDef> parse_mcp_server_tables(std::string_view text)
{
    // Keyed by name so that the main, env and headers tables of one server meet in the same
    // definition.
    std::map<std::string, McpServerDef> table;
    std::optional<std::string> current;
    TableKind kind = TableKind::main;
    std::optional<std::string> pending;

    auto handle_header = [&](std::string_view t) {
        // Reset before the checks, so the header of an unrelated table also closes the server that
        // was open.
        current.reset();
        kind = TableKind::main;
        auto inner = trim_unicode_space(t.substr(1, t.size() - 2));
        if (inner.size() < 12 || !inner.starts_with("mcp_servers."))
            return;
        auto rest = rest_after_prefix(inner);
        std::string name;
        // "docs.env" gives the server docs and its env table. Plain "env" has no dot before it and
        // so is a server of that name.
        if (rest.size() >= 4 && rest.ends_with(".env")) {
            name = std::string(trim_unicode_space(std::string_view(rest).substr(0, rest.size() - 4)));
            kind = TableKind::env;
        } else if (rest.size() >= 8 && rest.ends_with(".headers")) {
            name = std::string(trim_unicode_space(std::string_view(rest).substr(0, rest.size() - 8)));
            kind = TableKind::headers;
        } else {
            name = rest;
        }
        if (name.empty())
            return;
        // A server's env table may come before its main table; whichever appears first creates the
        // entry.
        if (!table.contains(name))
            table.emplace(name, McpServerDef { .name = name });
        current = name;
    };

    for (auto line : split_lines(text)) {
        auto t = trim_unicode_space(line);
        if (pending) {
            // A table header ends an array that was never closed, so the following tables are not
            // swallowed; the gathered args are dropped. Lines with quotes are excluded because
            // they may be array items.
            if (t.starts_with('[') && t.ends_with(']') && t.find('"') == std::string_view::npos
                && t.find('\'') == std::string_view::npos) {
                pending.reset();
                handle_header(t);
                continue;
            }
            *pending += ' ';
            *pending += t;
            // The lines [ then "-y", then "pkg" then ] are joined with spaces, and only at the
            // last one is the array closed and parsed.
            if (mcp_args_array_closed(*pending)) {
                if (auto items = parse_mcp_args_array(*pending); items && current)
                    table[*current].args = std::move(items);
                pending.reset();
            }
            continue;
        }
        if (t.empty())
            continue;
        if (t.size() >= 2 && t.starts_with('[') && t.ends_with(']')) {
            handle_header(t);
            continue;
        }
        if (t.starts_with('#') || !current)
            continue;
        // Splits at the first equals sign; later ones, as in a URL's query, stay in the value.
        auto eq = t.find('=');
        if (eq == std::string_view::npos)
            continue;
        auto key = trim_unicode_space(t.substr(0, eq));
        auto value = trim_unicode_space(t.substr(eq + 1));
        if (key.empty())
            continue;
        auto& def = table[*current];
        if (kind != TableKind::main) {
            if (auto parsed = parse_mcp_toml_value(value)) {
                auto& map = kind == TableKind::env ? def.env : def.headers;
                // Created at the first usable value, so an empty env or headers table leaves the
                // member unset.
                if (!map)
                    map.emplace();
                (*map)[std::string(key)] = std::move(*parsed);
            }
            continue;
        }
        if (key == "url") {
            if (auto parsed = parse_mcp_toml_value(value)) {
                def.url = std::move(parsed);
                // Fills only a gap: an explicit transport line wins whether it comes before or
                // after. With both a url and a command, the line that comes first decides.
                if (!def.transport)
                    def.transport = "http";
            }
        } else if (key == "command") {
            if (auto parsed = parse_mcp_toml_value(value)) {
                def.command = std::move(parsed);
                if (!def.transport)
                    def.transport = "stdio";
            }
        } else if (key == "transport") {
            if (auto parsed = parse_mcp_toml_value(value))
                def.transport = std::move(parsed);
        } else if (key == "enabled") {
            auto flag = value;
            while (!flag.empty() && flag.back() == ',')
                flag.remove_suffix(1);
            // Case is ignored, so True counts as true. Any other word clears a value set by an
            // earlier line.
            auto lower = ascii_lower(flag);
            if (lower == "true")
                def.enabled = true;
            else if (lower == "false")
                def.enabled = false;
            else
                def.enabled.reset();
        } else if (key == "args") {
            if (value.find('[') == std::string_view::npos)
                continue;
            if (mcp_args_array_closed(value)) {
                if (auto items = parse_mcp_args_array(value))
                    def.args = std::move(items);
            } else {
                // The array goes on over the next lines; the loop adds to it until it closes or a
                // new table begins.
                pending = std::string(value);
            }
        }
    }
    std::vector<McpServerDef> result;
    for (auto& [name, def] : table) {
        // A server with neither a command nor a URL, such as one known only from its env table, is
        // left out.
        if (name.empty() || (!def.command && !def.url))
            continue;
        result.push_back(std::move(def));
    }
    return result; // std::map keeps byte order
}

std::optional<std::string> strip_url_scheme(std::string_view url)
{
    auto t = trim_unicode_space(url);
    std::string_view rest;
    if (t.starts_with("https://"))
        rest = t.substr(8);
    else if (t.starts_with("http://"))
        rest = t.substr(7);
    else
        return std::nullopt;
    // The order of the cuts matters. The path and query go first, so an @ in them is not taken for
    // the end of a user name; the user part goes before the port, because a password is set off by
    // a colon too.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find(':'));
    rest = trim_unicode_space(rest);
    if (rest.empty())
        return std::nullopt;
    return ascii_lower(rest);
}

void clear_mcp_defs_cache()
{
    std::lock_guard lock(defs_cache_mutex());
    defs_cache().reset();
}

// Returns the cached list when it still holds, otherwise tries the sources in turn, each only
// while the result is empty.
std::vector<McpServerDef> collect_mcp_server_defs(std::optional<std::string_view> project)
{
    auto settings = load_app_settings();
    auto const a = agent_home_dir(settings.session_data_mode) / "config.toml";
    auto const home = user_home_dir();
    auto const b = home / ".dovu" / "config.toml";
    // Taken before anything is read, so a config.toml edited during the collection gets a newer
    // stamp and the entry fails the next check. Files under ~/.pelmor are not part of it; their
    // changes show once the entry expires or is cleared.
    auto const stamp = std::max(file_stamp_ms(a), file_stamp_ms(b));
    {
        // The lock covers the lookup alone. It must be released before the second lock below, as
        // the mutex is not recursive, and other callers need not wait while the tool runs.
        std::lock_guard lock(defs_cache_mutex());
        auto const& entry = defs_cache();
        if (entry && std::chrono::steady_clock::now() - entry->filled_at < defs_cache_age && entry->stamp == stamp
            && entry->config_path.lexically_normal() == a.lexically_normal())
            return entry->defs;
    }
    std::vector<McpServerDef> result;
    if (auto listed = tool_json({ "mcp", "list", "--json" }, project))
        result = mcp_defs_from_listing(*listed);
    if (result.empty()) {
        // Later sources replace earlier ones by name, as whole definitions without mixing fields.
        // The order is the user JSON, ~/.dovu, ~/.pelmor and last the agent home, so a server docs
        // found in all of them comes out as the agent home has it.
        std::map<std::string, McpServerDef> merged;
        if (auto text = read_utf8_file(home / ".pelmor" / ".pelmor.json")) {
            auto root = parse_json_quietly(trim_unicode_space(*text), outside_json_depth_limit);
            for (auto& def : mcp_defs_from_user_json(root))
                merged[def.name] = std::move(def);
        }
        for (auto const& path : { b, home / ".pelmor" / "config.toml", a }) {
            if (auto text = read_utf8_file(path)) {
                for (auto& def : parse_mcp_server_tables(*text))
                    merged[def.name] = std::move(def);
            }
        }
        for (auto& [name, def] : merged)
            result.push_back(std::move(def));
    }
    if (result.empty()) {
        if (auto report = tool_json({ "inspect", "--json" }, project))
            result = mcp_defs_from_inspect(*report);
    }
    // An empty result is stored as well, so failed tool runs are not repeated on each call while
    // the entry holds. When two callers collect at once, the later one to finish sets the entry.
    std::lock_guard lock(defs_cache_mutex());
    defs_cache() = DefsCacheEntry {
        .config_path = a, .filled_at = std::chrono::steady_clock::now(), .stamp = stamp, .defs = result
    };
    return result;
}

} // namespace pelmor::mcp
