/*
 * Edits the `[mcp_servers.<name>]` tables of TOML config files as plain text, line by line, and
 * keeps their `enabled` flags in step with the switches in the saved preferences. Text helpers
 * cut, build or patch tables; the functions that touch the disk call them inside an
 * edit_config_file callback, which returns the new text together with the key changes it stands
 * for. Names go into headers unquoted, so they have to be bare keys by then. A sync writes the
 * saved switches over the flags in the config, which is why adding a server also turns its switch
 * on and removing one also drops it.
 */
#include "mcp/mcp_tables.hpp"

#include "agent/config/agent_home_config.hpp"
#include "agent/config/config_writer.hpp"
#include "core/text_file.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/settings/settings.hpp"
#include "mcp/mcp_auth_marks.hpp"

#include <algorithm>
#include <system_error>

namespace pelmor::mcp {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view extensions_log_target = "pelmor_gui_lib::extensions";

    // Expects a trimmed line. An array-of-tables header such as `[[x]]` passes too, which matters
    // in remove_mcp_server_tables: it ends the table being cut.
    bool is_header_line(std::string_view trimmed)
    {
        return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']';
    }

    // The server a header line names after "mcp_servers.", trimmed; nullopt for other lines.
    std::optional<std::string_view> mcp_header_rest(std::string_view trimmed)
    {
        if (!is_header_line(trimmed) || trimmed.size() < 2)
            return std::nullopt;
        // For `[ mcp_servers.git.env ]` inner becomes `mcp_servers.git.env`, and cutting the 12
        // characters of the prefix leaves `git.env`. Sub-table parts stay in the result, so
        // callers have to compare up to a dot.
        auto inner = trim_unicode_space(trimmed.substr(1, trimmed.size() - 2));
        if (inner.size() < 12 || !inner.starts_with("mcp_servers."))
            return std::nullopt;
        return trim_unicode_space(inner.substr(12));
    }

    std::string join_with_lf(std::vector<std::string_view> const& lines, bool final_lf)
    {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i)
                out += '\n';
            out += lines[i];
        }
        if (final_lf && !lines.empty())
            out += '\n';
        return out;
    }

    // Strips ASCII whitespace only. Text that is all whitespace gives an empty string, which
    // callers test so that a table written into a blank file gets no leading empty lines.
    std::string trim_end(std::string_view text)
    {
        auto end = text.find_last_not_of(" \t\r\n\f\v");
        return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
    }

    // An inline-table form of the values a block writes, for the writer's check.
    std::string inline_map(std::map<std::string, std::string> const& entries)
    {
        std::string out = "{ ";
        bool first = true;
        for (auto const& [key, value] : entries) {
            // Keys go through toml_key_text just as in the table writers, so both forms name the
            // same key. Entries A=1 and B=2 come out as `{ A = "1", B = "2" }`, in map order.
            out += (first ? "" : ", ") + toml_key_text(key) + " = " + quote_toml_string(value);
            first = false;
        }
        return out + " }";
    }

    // Has to describe the same values as write_mcp_server_http_table: the same trimming, the same
    // fixed `enabled = true`, and transport and headers left out under the same conditions. A key
    // added to one belongs in the other.
    std::string http_inline_value(std::string_view url, std::optional<McpTextMap> const& headers,
        std::optional<std::string> const& transport)
    {
        std::string out = "{ url = " + quote_toml_string(trim_unicode_space(url)) + ", enabled = true";
        if (transport && !trim_unicode_space(*transport).empty())
            out += ", transport = " + quote_toml_string(trim_unicode_space(*transport));
        if (headers && !headers->empty())
            out += ", headers = " + inline_map(sorted_entries(*headers));
        return out + " }";
    }

    // The counterpart of stdio_server_table, with the same keys and the same rule that an empty
    // env is left out. Command and args are quoted as given; trimming the command is the caller's
    // job.
    std::string stdio_inline_value(std::string_view command, std::vector<std::string> const& args,
        std::optional<McpTextMap> const& env)
    {
        std::string out = "{ command = " + quote_toml_string(command) + ", args = [";
        for (std::size_t i = 0; i < args.size(); ++i)
            out += (i ? ", " : "") + quote_toml_string(args[i]);
        out += "], enabled = true";
        if (env && !env->empty())
            out += ", env = " + inline_map(sorted_entries(*env));
        return out + " }";
    }

    std::string current_mode()
    {
        return load_app_settings().session_data_mode;
    }

    fs::path user_dovu_config()
    {
        return user_home_dir() / ".dovu" / "config.toml";
    }

    // One server's flag edit of the sync, on the text left by the edits before it.
    std::string set_enabled_line(std::string const& text, std::string_view name, bool enabled)
    {
        // The header is compared as a whole trimmed line, so `[mcp_servers.a.env]` does not count
        // as the table of `a`.
        auto const header = "[mcp_servers." + std::string(name) + "]";
        auto const flag = std::string("enabled = ") + (enabled ? "true" : "false");
        auto split = split_lines(text);
        std::vector<std::string> lines(split.begin(), split.end());
        bool const final_lf = text.ends_with('\n');
        auto finish = [&] {
            std::string out;
            for (std::size_t i = 0; i < lines.size(); ++i)
                out += (i ? "\n" : "") + lines[i];
            if (final_lf)
                out += '\n';
            return out;
        };
        bool in_section = false;
        std::optional<std::size_t> header_at;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto t = trim_unicode_space(lines[i]);
            // An opening bracket is enough here, unlike in is_header_line, so a header followed by
            // a comment still ends the section before it.
            bool const header_line = !t.empty() && t.front() == '[';
            if (header_line && t == header) {
                in_section = true;
                header_at = i;
            } else if (header_line) {
                if (in_section) {
                    // The section ended without an `enabled` key. The flag goes in just before the
                    // next header, because after it the key would belong to that other table. With
                    // `[mcp_servers.a]` at 0, `url` at 1 and `[mcp_servers.a.env]` at 2, the flag
                    // lands at 2 and the sub-table moves to 3.
                    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), flag);
                    return finish();
                }
            } else if (in_section) {
                // The whole key is compared, so `enabled_tools = 1` and `# enabled = true` are
                // passed over. Without an `=`, find gives npos and substr takes the full line. A
                // match replaces the entire line, including its indent and any comment behind the
                // value.
                auto key = trim_unicode_space(t.substr(0, t.find('=')));
                if (key == "enabled") {
                    lines[i] = flag;
                    return finish();
                }
            }
        }
        // Reached with a header only when its section runs to the end of the text, since a
        // following header would have returned above. Placing the flag right under the header
        // keeps it ahead of any blank lines at the end.
        if (header_at) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*header_at + 1), flag);
            return finish();
        }
        // The server has no table yet, so one holding just the flag is appended. This path always
        // ends the text with a newline, whatever the input had.
        auto trimmed = trim_end(text);
        if (trimmed.empty())
            return header + "\n" + flag + "\n";
        return trimmed + "\n" + header + "\n" + flag + "\n";
    }

} // namespace

// These are the characters TOML allows in an unquoted key. Spelled-out ranges keep the test
// independent of the locale and well defined for negative char values. An empty name is not bare,
// so toml_key_text quotes it.
bool is_bare_mcp_name(std::string_view name)
{
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string toml_key_text(std::string_view key)
{
    return is_bare_mcp_name(key) ? std::string(key) : quote_toml_string(key);
}

// Works in two passes: the first drops the server's table and its sub-tables wherever they stand,
// the second squeezes runs of blank lines. The second pass covers the whole text, not just the
// place of the cut. A blank name returns the text untouched.
std::string remove_mcp_server_tables(std::string_view text, std::string_view name)
{
    auto const wanted = trim_unicode_space(name);
    if (wanted.empty())
        return std::string(text);
    std::vector<std::string_view> kept;
    bool skip = false;
    for (auto line : split_lines(text)) {
        auto t = trim_unicode_space(line);
        if (is_header_line(t)) {
            auto rest = mcp_header_rest(t);
            // The dot test keeps longer names apart: for `git`, both `git` and `git.env` match,
            // while `github` has an `h` at index 3 and stays.
            if (rest && (*rest == wanted || (rest->size() > wanted.size() && rest->starts_with(wanted)
                                                && (*rest)[wanted.size()] == '.'))) {
                // Skipping lasts until the next header line, so comments and blank lines below the
                // removed table go with it. Each header is judged afresh, so a sub-table further
                // down is found as well.
                skip = true;
                continue;
            }
            skip = false;
            kept.push_back(line);
            continue;
        }
        if (!skip)
            kept.push_back(line);
    }
    auto joined = join_with_lf(kept, false);
    std::string out;
    int blanks = 0;
    for (auto line : split_lines(joined)) {
        if (trim_unicode_space(line).empty()) {
            if (++blanks > 1)
                continue;
        } else {
            blanks = 0;
        }
        out.append(line).append("\n");
    }
    // The loop above ended each line with a newline; this takes the trailing ones off again when
    // the input did not end in one.
    if (!text.empty() && !text.ends_with('\n')) {
        while (out.ends_with('\n'))
            out.pop_back();
    }
    return out;
}

// Cuts any old table of that name and appends the new one at the end, because TOML does not allow
// a table to be defined twice. Nothing of the old table is carried over, not even `enabled =
// false`. The name is written unquoted, so the caller must pass a bare one; a dot in it would open
// a nested table.
std::string write_mcp_server_http_table(std::string_view text, std::string_view name, std::string_view url,
    std::optional<McpTextMap> const& headers, std::optional<std::string> const& transport)
{
    auto const trimmed_name = std::string(trim_unicode_space(name));
    if (trimmed_name.empty())
        return std::string(text);
    auto rest = remove_mcp_server_tables(text, trimmed_name);
    std::string block = "[mcp_servers." + trimmed_name + "]\n";
    block += "url = " + quote_toml_string(trim_unicode_space(url)) + "\n";
    block += "enabled = true\n";
    if (transport && !trim_unicode_space(*transport).empty())
        block += "transport = " + quote_toml_string(trim_unicode_space(*transport)) + "\n";
    if (headers && !headers->empty()) {
        // The sub-table has to come last: a plain key written after this header would be read as
        // one of the headers.
        block += "\n[mcp_servers." + trimmed_name + ".headers]\n";
        for (auto const& [key, value] : sorted_entries(*headers))
            block += toml_key_text(key) + " = " + quote_toml_string(value) + "\n";
    }
    auto head = trim_end(rest);
    return head.empty() ? block : head + "\n\n" + block;
}

void invalidate_mcp_caches()
{
    clear_mcp_defs_cache();
    clear_auth_required_hosts();
}

// Copies servers from the user's config into the config of the given mode and returns how many
// were added. A failed edit is logged and also gives 0, so the caller cannot tell it from having
// nothing to copy.
std::size_t mirror_user_mcp_into_home(std::string_view mode)
{
    if (mode == "shared")
        return 0;
    auto const source = user_dovu_config();
    auto const target = agent_config_path_for_mode(mode);
    if (same_file_path(source, target))
        return 0;
    auto source_text = read_utf8_file(source);
    if (!source_text)
        return 0;
    auto const user_defs = parse_mcp_server_tables(*source_text);
    if (user_defs.empty())
        return 0;
    std::vector<std::string> mirrored;
    auto written = edit_config_file(target, [&](std::string_view current) -> Result<ConfigTextEdit> {
        // Starting empty makes the callback repeatable: the list then describes the latest run
        // alone.
        mirrored.clear();
        std::vector<std::string> existing;
        for (auto const& def : parse_mcp_server_tables(current))
            existing.push_back(def.name);
        ConfigTextEdit edit { .text = std::string(current) };
        for (auto const& def : user_defs) {
            // A server already in the target wins over the user's entry, so local edits there
            // survive. Names that are not bare are passed over because the table writer puts them
            // into the header unquoted.
            if (std::ranges::find(existing, def.name) != existing.end() || !is_bare_mcp_name(def.name))
                continue;
            // Servers without a URL, such as command-based ones, are not copied.
            if (!def.url || trim_unicode_space(*def.url).empty())
                continue;
            edit.text = write_mcp_server_http_table(edit.text, def.name, *def.url, def.headers, def.transport);
            edit.changes.push_back(
                { .path = { "mcp_servers", def.name }, .value = http_inline_value(*def.url, def.headers, def.transport) });
            mirrored.push_back(def.name);
        }
        if (mirrored.empty())
            edit.text = std::string(current);
        return edit;
    },
        { .holds_keys = true });
    if (!written || !written->changed || mirrored.empty()) {
        if (!written)
            logging::logger(extensions_log_target)->warn("extensions: mirroring user MCP failed: {}", written.error().message);
        return 0;
    }
    for (auto const& name : mirrored)
        logging::logger(extensions_log_target)->info("extensions: mirrored user MCP {} → {}", name, target.string());
    invalidate_mcp_caches();
    return mirrored.size();
}

// Accepts a subset of the bare names, which is what lets the table writers skip quoting: no dot
// can get in and split the header. A leading `_` or `-` is refused although it would be bare. The
// length counts bytes after trimming, so 64 passes and 65 fails, and it is tested before the
// characters.
Result<std::string> validate_mcp_server_name(std::string_view text)
{
    auto name = trim_unicode_space(text);
    if (name.empty())
        return fail("MCP server name required");
    if (name.size() > 64)
        return fail("MCP server name too long (max 64)");
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(name.front()))
        return fail("MCP server name must start with a letter or digit");
    if (!std::ranges::all_of(name.substr(1), [&](char c) { return alnum(c) || c == '_' || c == '-'; }))
        return fail("MCP server name may only contain letters, digits, _ and -");
    return std::string(name);
}

fs::path mcp_agent_config_path(std::string_view mode)
{
    return agent_config_path_for_mode(mode);
}

std::string sync_mcp_enabled_text(std::string_view text, ExtensionSwitches const& switches)
{
    std::string current(text);
    // Sorted, so the appended tables come out in the same order on every run.
    std::map<std::string, bool> ordered;
    for (auto const& [name, enabled] : switches) {
        // Trimming can make two switches fall on one name, such as ` a` and `a`. The map then
        // keeps the one visited last, and the text is edited once for that name.
        auto trimmed = std::string(trim_unicode_space(name));
        if (!trimmed.empty() && is_bare_mcp_name(trimmed))
            ordered[trimmed] = enabled;
    }
    for (auto const& [name, enabled] : ordered)
        current = set_enabled_line(current, name, enabled);
    return current;
}

Result<void> sync_mcp_enabled_flags(std::string_view mode, ExtensionSwitches const& switches)
{
    auto const path = mcp_agent_config_path(mode);
    auto written = edit_config_file(path, [&](std::string_view current) -> Result<ConfigTextEdit> {
        ConfigTextEdit edit { .text = sync_mcp_enabled_text(current, switches) };
        for (auto const& [name, enabled] : switches) {
            auto trimmed = std::string(trim_unicode_space(name));
            if (!trimmed.empty() && is_bare_mcp_name(trimmed))
                edit.changes.push_back({ .path = { "mcp_servers", trimmed, "enabled" }, .value = enabled ? "true" : "false" });
        }
        // Unchanged text must not come with declared changes, so the list built from the switches
        // is emptied when the flags already had the right values.
        if (edit.text == current)
            edit.changes.clear();
        return edit;
    });
    if (!written)
        return std::unexpected(std::move(written).error());
    if (written->changed)
        logging::logger(extensions_log_target)->info("extensions: synced mcp enabled flags → {}", path.string());
    invalidate_mcp_caches();
    return {};
}

// The preferences are saved first and decide the result; a failed config sync is only logged. The
// sync gets the whole switch map rather than this one name, so a later successful call for the
// same mode also writes flags that an earlier one could not.
Result<ExtensionsPrefs> set_mcp_server_enabled(std::string_view name, bool enabled)
{
    auto saved = update_extensions_prefs([&](ExtensionsPrefs& prefs) { set_extension_switch(prefs.mcp, name, enabled); });
    if (!saved)
        return saved;
    if (auto synced = sync_mcp_enabled_flags(current_mode(), saved->mcp); !synced)
        logging::logger(extensions_log_target)->warn("extensions: mcp enabled sync failed: {}", synced.error().message);
    return saved;
}

Result<bool> remove_mcp_server_from_config(fs::path const& path, std::string_view name)
{
    // A file that is missing or cannot be checked counts as nothing to remove, and stops here
    // before edit_config_file is called on it.
    std::error_code error;
    if (!fs::exists(path, error) || error)
        return false;
    auto const trimmed = std::string(trim_unicode_space(name));
    auto written = edit_config_file(path, [&](std::string_view current) -> Result<ConfigTextEdit> {
        ConfigTextEdit edit { .text = remove_mcp_server_tables(current, trimmed) };
        if (edit.text != current)
            edit.changes.push_back({ .path = { "mcp_servers", trimmed }, .value = std::nullopt });
        return edit;
    });
    if (!written)
        return std::unexpected(std::move(written).error());
    return written->changed;
}

// Takes a validated name and a trimmed command. Name `fs`, command `npx` and one arg `-y` give the
// header, `command = "npx"`, `args = ["-y"]` and `enabled = true`. The env sub-table follows these
// keys, since keys below its header would count as variables.
std::string stdio_server_table(std::string_view name, std::string_view command, std::vector<std::string> const& args,
    std::optional<McpTextMap> const& env)
{
    std::string table = "[mcp_servers." + std::string(name) + "]\n";
    table += "command = " + quote_toml_string(command) + "\n";
    table += "args = [";
    for (std::size_t i = 0; i < args.size(); ++i)
        table += (i ? ", " : "") + quote_toml_string(args[i]);
    table += "]\nenabled = true\n";
    if (env && !env->empty()) {
        table += "\n[mcp_servers." + std::string(name) + ".env]\n";
        for (auto const& [key, value] : sorted_entries(*env))
            table += toml_key_text(key) + " = " + quote_toml_string(value) + "\n";
    }
    return table;
}

// Validates name and command before touching the file, then replaces any table of that name,
// including a URL-based one. The returned definition is built from the arguments, not read back
// from the file.
Result<McpServerDef> add_stdio_mcp_server(std::string_view name_text, std::string_view command_text,
    std::vector<std::string> const& args, std::optional<McpTextMap> const& env)
{
    auto name = validate_mcp_server_name(name_text);
    if (!name)
        return std::unexpected(std::move(name).error());
    auto const command = std::string(trim_unicode_space(command_text));
    if (command.empty())
        return fail("MCP command required");
    auto const mode = current_mode();
    auto const path = mcp_agent_config_path(mode);
    auto written = edit_config_file(path, [&](std::string_view current) -> Result<ConfigTextEdit> {
        auto rest = trim_end(remove_mcp_server_tables(current, *name));
        auto table = stdio_server_table(*name, command, args, env);
        ConfigTextEdit edit { .text = rest.empty() ? table : rest + "\n\n" + table };
        edit.changes.push_back({ .path = { "mcp_servers", *name }, .value = stdio_inline_value(command, args, env) });
        return edit;
    });
    if (!written)
        return std::unexpected(std::move(written).error());
    invalidate_mcp_caches();
    // A switch left off for this name would put `enabled = false` into the new table at the next
    // sync, so it is turned on here. Failing to save it is only a warning, as the table is already
    // written.
    if (auto switched = set_mcp_server_enabled(*name, true); !switched)
        logging::logger(extensions_log_target)->warn("extensions: mcp add {}: switch not saved: {}", *name, switched.error().message);
    logging::logger(extensions_log_target)->info("extensions: mcp add {} → {}", *name, path.string());
    return McpServerDef { .name = *name,
        .command = command,
        .args = args,
        .transport = "stdio",
        .scope = std::string(mode == "shared" ? "user" : "agent-home"),
        .env = env,
        .enabled = true };
}

Result<void> remove_mcp_server(std::string_view name_text)
{
    auto name = validate_mcp_server_name(name_text);
    if (!name)
        return std::unexpected(std::move(name).error());
    auto const home_config = mcp_agent_config_path(current_mode());
    auto const user_config = user_dovu_config();
    auto log = logging::logger(extensions_log_target);
    auto first = remove_mcp_server_from_config(home_config, *name);
    if (!first)
        return std::unexpected(std::move(first).error());
    if (*first)
        log->info("extensions: mcp remove {} → {}", *name, home_config.string());
    bool second_changed = false;
    // The user's config is edited too, because mirror_user_mcp_into_home would otherwise copy a
    // URL-based server back into the home config. When both paths lead to one file, the first edit
    // has done the work.
    if (!same_file_path(home_config, user_config)) {
        auto second = remove_mcp_server_from_config(user_config, *name);
        if (!second)
            return std::unexpected(std::move(second).error());
        second_changed = *second;
        if (second_changed)
            log->info("extensions: mcp remove {} → {}", *name, user_config.string());
    }
    if (!*first && !second_changed)
        log->info("extensions: mcp remove {} — no config section found", *name);
    // A switch left behind would make the next sync append a table holding just `enabled` for the
    // removed server. It is erased after both file edits, so a failed edit leaves it in place and
    // the removal can be repeated; a table that is already gone is no error.
    auto saved = update_extensions_prefs([&](ExtensionsPrefs& prefs) { prefs.mcp.erase(*name); });
    if (!saved)
        return std::unexpected(std::move(saved).error());
    invalidate_mcp_caches();
    return {};
}

} // namespace pelmor::mcp
