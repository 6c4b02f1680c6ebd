#include "agent/config/toml_lines.hpp"

#include "core/unicode_trim.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pelmor {

namespace {

    std::string_view trim_ascii(std::string_view text)
    {
        auto const blank = " \t\r";
        auto begin = text.find_first_not_of(blank);
        if (begin == std::string_view::npos)
            return {};
        auto end = text.find_last_not_of(blank);
        return text.substr(begin, end - begin + 1);
    }

    // The pieces between line feeds as written (a CR kept), an empty last one after a final
    // line feed included, so that joining them with "\n" gives the text back.
    std::vector<std::string> lines_as_written(std::string_view text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (;;) {
            auto end = text.find('\n', start);
            if (end == std::string_view::npos) {
                lines.emplace_back(text.substr(start));
                return lines;
            }
            lines.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
    }

    std::string join_lines(std::vector<std::string> const& lines)
    {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0)
                text += '\n';
            text += lines[i];
        }
        return text;
    }

    // The table a header line opens ("ui" for "[ui]", "[x]" for an array table "[[x]]");
    // nullopt for a line that is no header.
    std::optional<std::string_view> header_name(std::string_view line)
    {
        auto trimmed = trim_ascii(line);
        if (!trimmed.starts_with('['))
            return std::nullopt;
        auto close = trimmed.rfind(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        return trim_ascii(trimmed.substr(1, close - 1));
    }

    // The key a `key = value` line sets, quotes removed; nullopt for other lines.
    std::optional<std::string_view> line_key(std::string_view line)
    {
        auto trimmed = trim_ascii(line);
        if (trimmed.empty() || trimmed.starts_with('#'))
            return std::nullopt;
        auto equals = trimmed.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        auto key = trim_ascii(trimmed.substr(0, equals));
        if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
            key = key.substr(1, key.size() - 2);
        return key;
    }

    // Sets the key inside lines [first, end) of `lines`; adds it after the section's last
    // non-blank line when it is not there.
    void set_in_range(std::vector<std::string>& lines, std::size_t first, std::size_t end, std::string_view key,
        std::string const& entry)
    {
        std::size_t insert_at = first;
        for (std::size_t i = first; i < end; ++i) {
            if (line_key(lines[i]) == key) {
                // The line keeps its own end: a CRLF file stays CRLF where it was edited.
                lines[i] = lines[i].ends_with('\r') ? entry + '\r' : entry;
                return;
            }
            if (!trim_ascii(lines[i]).empty())
                insert_at = i + 1;
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), entry);
    }

    std::string key_line(std::string_view key, std::string_view value, bool quoted)
    {
        std::string line;
        line.append(key).append(" = ");
        if (quoted)
            line.append("\"").append(value).append("\"");
        else
            line.append(value);
        return line;
    }

    std::size_t next_header(std::vector<std::string> const& lines, std::size_t from)
    {
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (header_name(lines[i]))
                return i;
        }
        return lines.size();
    }

    std::optional<toml::table> parse_toml(std::string_view text)
    {
        try {
            return toml::parse(text);
        } catch (std::exception const&) {
            return std::nullopt;
        }
    }

    // The readings of the texts the last few checked edits produced. The program edits the same
    // config.toml again and again (every switch, every provider), each edit starting from the text
    // the one before wrote, and checking an edit needs the reading of the text before it: kept
    // here, that text is read once instead of twice per edit. Keyed by the whole text, compared
    // byte for byte, so a file someone else changed in the meantime is read afresh; a reading is
    // only a function of its text, so a remembered one is the same as a new one.
    struct RememberedReading {
        std::string text;
        toml::table table;
        // Where a key's line is when its value in `table` was set by a line swap (below) rather
        // than read from `text`, so that its own source place is not this text's (0-based lines).
        std::map<std::string, std::size_t> swapped_lines;
    };
    constexpr std::size_t remembered_reading_count = 4;
    // Readings take several times their text in memory: only ordinary sizes are kept.
    constexpr std::size_t remembered_text_cap = 1u << 20;
    std::mutex remembered_mutex;
    std::vector<RememberedReading> remembered_readings; // the newest last

    // The remembered reading of `text`, taken out (the caller changes it); nullopt when none is kept.
    std::optional<RememberedReading> take_remembered_reading(std::string_view text)
    {
        std::lock_guard hold(remembered_mutex);
        for (auto it = remembered_readings.begin(); it != remembered_readings.end(); ++it) {
            if (it->text == text) {
                auto kept = std::move(*it);
                remembered_readings.erase(it);
                return kept;
            }
        }
        return std::nullopt;
    }

    void remember_reading(RememberedReading reading)
    {
        if (reading.text.size() > remembered_text_cap)
            return;
        std::lock_guard hold(remembered_mutex);
        std::erase_if(remembered_readings, [&](RememberedReading const& kept) { return kept.text == reading.text; });
        if (remembered_readings.size() >= remembered_reading_count)
            remembered_readings.erase(remembered_readings.begin());
        remembered_readings.push_back(std::move(reading));
    }

    constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

    // A byte order mark belongs before the first line, not to it: split off, it cannot hide
    // the first header or key, and the edits put it back in front.
    std::pair<std::string_view, std::string_view> split_bom(std::string_view text)
    {
        if (text.starts_with(utf8_bom))
            return { text.substr(0, utf8_bom.size()), text.substr(utf8_bom.size()) };
        return { {}, text };
    }

    // Equal in meaning: same kinds, same keys, same values. A NaN equals a NaN here, so a
    // file holding one can still be edited.
    bool same_node(toml::node const& a, toml::node const& b)
    {
        if (a.type() != b.type())
            return false;
        switch (a.type()) {
        case toml::node_type::table: {
            auto const& left = *a.as_table();
            auto const& right = *b.as_table();
            if (left.size() != right.size())
                return false;
            for (auto const& [key, value] : left) {
                auto const* other = right.get(key.str());
                if (!other || !same_node(value, *other))
                    return false;
            }
            return true;
        }
        case toml::node_type::array: {
            auto const& left = *a.as_array();
            auto const& right = *b.as_array();
            if (left.size() != right.size())
                return false;
            for (std::size_t i = 0; i < left.size(); ++i) {
                if (!same_node(left[i], right[i]))
                    return false;
            }
            return true;
        }
        case toml::node_type::floating_point: {
            auto x = a.as_floating_point()->get();
            auto y = b.as_floating_point()->get();
            return x == y || (std::isnan(x) && std::isnan(y));
        }
        case toml::node_type::string:
            return a.as_string()->get() == b.as_string()->get();
        case toml::node_type::integer:
            return a.as_integer()->get() == b.as_integer()->get();
        case toml::node_type::boolean:
            return a.as_boolean()->get() == b.as_boolean()->get();
        case toml::node_type::date:
            return a.as_date()->get() == b.as_date()->get();
        case toml::node_type::time:
            return a.as_time()->get() == b.as_time()->get();
        case toml::node_type::date_time:
            return a.as_date_time()->get() == b.as_date_time()->get();
        case toml::node_type::none:
            break;
        }
        return false;
    }

    // `config` with the change made the way TOML means it; false when it cannot be (a value
    // that is not TOML, a path through something other than a table).
    bool apply_change(toml::table& config, TomlChange const& change)
    {
        if (change.path.empty())
            return false;
        toml::table* table = &config;
        for (std::size_t i = 0; i + 1 < change.path.size(); ++i) {
            auto* node = table->get(change.path[i]);
            if (!node) {
                if (!change.value)
                    return true; // nothing there to remove
                node = table->insert(change.path[i], toml::table {}).first->second.as_table();
            }
            table = node->as_table();
            if (!table)
                return false;
        }
        auto const& key = change.path.back();
        if (!change.value) {
            table->erase(key);
            return true;
        }
        auto wanted = parse_toml("v = " + *change.value);
        auto const* value = wanted ? wanted->get("v") : nullptr;
        if (!value)
            return false;
        value->visit([&](auto const& node) { table->insert_or_assign(key, node); });
        return true;
    }

    std::string dotted(std::vector<std::string> const& path)
    {
        std::string text;
        for (auto const& part : path)
            text += (text.empty() ? "" : ".") + part;
        return text;
    }

    Result<std::string> checked(std::string_view original, std::string edited, TomlChange const& change)
    {
        if (toml_edit_holds(original, edited, { &change, 1 }))
            return edited;
        return fail(Errc::unsupported,
            "config.toml: `" + dotted(change.path)
                + "` cannot be set by a line edit in this file; it is left as it is");
    }

    std::string quoted_value(std::string_view value, bool quoted)
    {
        return quoted ? "\"" + std::string(value) + "\"" : std::string(value);
    }

    // The lines [first, end) that make up `section` (its first occurrence; the root keys for
    // an empty name); nullopt when there is no such section.
    std::optional<std::pair<std::size_t, std::size_t>> section_range(
        std::vector<std::string> const& lines, std::string_view section)
    {
        if (section.empty())
            return std::pair { std::size_t { 0 }, next_header(lines, 0) };
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (header_name(lines[i]) == section)
                return std::pair { i + 1, next_header(lines, i + 1) };
        }
        return std::nullopt;
    }

    std::string set_section_key_body(
        std::string_view text, std::string_view section, std::string_view key, std::string_view value, bool quoted)
    {
        auto entry = key_line(key, value, quoted);
        auto lines = lines_as_written(text);
        if (auto range = section_range(lines, section)) {
            set_in_range(lines, range->first, range->second, key, entry);
            return join_lines(lines);
        }
        std::string result(text);
        if (!result.empty() && !result.ends_with('\n'))
            result += '\n';
        if (!trim_ascii(result).empty() && !result.ends_with("\n\n"))
            result += '\n';
        result.append("[").append(section).append("]\n").append(entry).append("\n");
        return result;
    }

    std::string set_root_key_body(std::string_view text, std::string_view key, std::string_view value)
    {
        auto entry = key_line(key, value, false);
        if (text.empty())
            return entry + "\n";
        auto lines = lines_as_written(text);
        set_in_range(lines, 0, next_header(lines, 0), key, entry);
        return join_lines(lines);
    }

} // namespace

static bool edit_holds_between(toml::table& expected, toml::table const& after, std::span<TomlChange const> changes)
{
    for (auto const& change : changes) {
        if (!apply_change(expected, change))
            return false;
    }
    if (same_node(expected, after))
        return true;
    // A table that only existed as the parent of a removed one ([model] of a removed
    // [model.x]) goes with it: line edits cannot leave it behind, and nothing is lost.
    bool pruned = false;
    for (auto const& change : changes) {
        if (change.value || change.path.size() < 2)
            continue;
        for (auto depth = change.path.size() - 1; depth >= 1; --depth) {
            toml::table* parent = &expected;
            for (std::size_t i = 0; parent && i + 1 < depth; ++i) {
                auto* node = parent->get(change.path[i]);
                parent = node ? node->as_table() : nullptr;
            }
            auto* node = parent ? parent->get(change.path[depth - 1]) : nullptr;
            auto* table = node ? node->as_table() : nullptr;
            if (!table || !table->empty())
                break;
            parent->erase(change.path[depth - 1]);
            pruned = true;
        }
    }
    return pruned && same_node(expected, after);
}

namespace {

    // The pieces of `text` between line feeds (a CR stays with its line).
    std::vector<std::string_view> text_lines(std::string_view text)
    {
        std::vector<std::string_view> lines;
        std::size_t start = 0;
        for (;;) {
            auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos)
                return lines;
            start = end + 1;
        }
    }

    // The one key `line` sets when it is a whole key/value line read alone ("key = value", a
    // comment allowed), with its value; nullptr otherwise. `alone` keeps the reading.
    toml::node const* lone_key_value(std::string_view line, std::string const& key, std::optional<toml::table>& alone)
    {
        if (line.ends_with('\r'))
            line.remove_suffix(1); // the CR of a CR LF line end
        alone = parse_toml(line);
        if (!alone || alone->size() != 1)
            return nullptr;
        return alone->get(key);
    }

    toml::node const* node_at(toml::table const& table, std::vector<std::string> const& path)
    {
        toml::table const* at = &table;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            auto const* node = at->get(path[i]);
            at = node ? node->as_table() : nullptr;
            if (!at)
                return nullptr;
        }
        return at->get(path.back());
    }

    // Whether `edited` is the remembered text with each change made on the one line that held
    // its key: the same lines but one per change, each of which held that key's whole key/value
    // line (the value begins and ends there, and the line read alone sets just that key) and now
    // sets the key to its new value, again read alone. TOML reads a document one line at a
    // time, and a key/value line that is whole on its own is read the same in any place, so
    // such an edit means exactly the remembered reading with the changes made: no second
    // reading of the whole text is needed. On success the changes are made in `kept`.
    enum class LineSwap { holds, not_one, reading_spent };
    LineSwap line_swap(RememberedReading& kept, std::string_view edited, std::span<TomlChange const> changes)
    {
        if (changes.empty())
            return LineSwap::not_one;
        auto const before = text_lines(kept.text);
        auto const after = text_lines(edited);
        if (before.size() != after.size())
            return LineSwap::not_one;
        std::vector<std::size_t> differing;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (before[i] != after[i]) {
                differing.push_back(i);
                if (differing.size() > changes.size())
                    return LineSwap::not_one;
            }
        }
        if (differing.size() != changes.size())
            return LineSwap::not_one;
        std::vector<std::pair<std::string, std::size_t>> swapped;
        for (auto const& change : changes) {
            if (!change.value || change.path.empty() || change.value->find_first_of("\r\n") != std::string::npos)
                return LineSwap::not_one;
            auto const name = dotted(change.path);
            std::size_t line = 0;
            if (auto known = kept.swapped_lines.find(name); known != kept.swapped_lines.end()) {
                line = known->second;
            } else {
                auto const* node = node_at(kept.table, change.path);
                if (!node)
                    return LineSwap::not_one;
                auto const& place = node->source();
                if (place.begin.line == 0 || place.begin.line != place.end.line)
                    return LineSwap::not_one;
                line = place.begin.line - 1;
            }
            if (!std::binary_search(differing.begin(), differing.end(), line))
                return LineSwap::not_one;
            if (std::any_of(swapped.begin(), swapped.end(), [&](auto const& taken) { return taken.second == line; }))
                return LineSwap::not_one;
            std::optional<toml::table> old_alone;
            std::optional<toml::table> new_alone;
            if (!lone_key_value(before[line], change.path.back(), old_alone))
                return LineSwap::not_one;
            auto const* now = lone_key_value(after[line], change.path.back(), new_alone);
            auto wanted = parse_toml("v = " + *change.value);
            auto const* value = wanted ? wanted->get("v") : nullptr;
            if (!now || !value || !same_node(*now, *value))
                return LineSwap::not_one;
            swapped.emplace_back(name, line);
        }
        for (auto const& change : changes) {
            if (!apply_change(kept.table, change))
                return LineSwap::reading_spent;
        }
        for (auto& [name, line] : swapped)
            kept.swapped_lines[name] = line;
        return LineSwap::holds;
    }

} // namespace

bool toml_edit_holds(std::string_view original, std::string_view edited, std::span<TomlChange const> changes)
{
    std::optional<toml::table> expected;
    if (auto kept = take_remembered_reading(original)) {
        auto const swap = line_swap(*kept, edited, changes);
        if (swap == LineSwap::holds) {
            kept->text.assign(edited);
            remember_reading(std::move(*kept));
            return true;
        }
        if (swap == LineSwap::not_one)
            expected = std::move(kept->table);
    }
    if (!expected)
        expected = parse_toml(original);
    if (!expected)
        return true;
    auto after = parse_toml(edited);
    if (!after)
        return false;
    if (!edit_holds_between(*expected, *after, changes))
        return false;
    remember_reading({ std::string(edited), std::move(*after), {} });
    return true;
}

std::optional<bool> toml_any_key_named(std::string_view text, std::function<bool(std::string_view)> const& wanted)
{
    std::function<bool(toml::node const&)> holds = [&](toml::node const& node) {
        if (auto const* table = node.as_table()) {
            for (auto const& [key, value] : *table) {
                if (wanted(key.str()) || holds(value))
                    return true;
            }
        } else if (auto const* array = node.as_array()) {
            for (auto const& element : *array) {
                if (holds(element))
                    return true;
            }
        }
        return false;
    };
    {
        std::lock_guard hold(remembered_mutex);
        for (auto const& kept : remembered_readings) {
            if (kept.text == text)
                return holds(kept.table);
        }
    }
    auto table = parse_toml(text);
    if (!table)
        return std::nullopt;
    return holds(*table);
}

std::vector<std::string> toml_key_path(std::string_view section, std::string_view key)
{
    std::vector<std::string> path;
    while (!section.empty()) {
        auto dot = section.find('.');
        path.emplace_back(section.substr(0, dot));
        section = dot == std::string_view::npos ? std::string_view {} : section.substr(dot + 1);
    }
    path.emplace_back(key);
    return path;
}

Result<std::string> toml_set_section_key_checked(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value, bool quoted)
{
    return checked(text, toml_set_section_key(text, section, key, value, quoted),
        { toml_key_path(section, key), quoted_value(value, quoted) });
}

Result<std::string> toml_set_root_key_checked(std::string_view text, std::string_view key, std::string_view value)
{
    return checked(text, toml_set_root_key(text, key, value), { toml_key_path({}, key), std::string(value) });
}

std::string toml_set_ui_key(std::string_view text, std::string_view key, std::string_view value, bool quoted)
{
    return toml_set_section_key(text, "ui", key, value, quoted);
}

std::string toml_set_section_key(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value, bool quoted)
{
    auto [bom, body] = split_bom(text);
    return std::string(bom) + set_section_key_body(body, section, key, value, quoted);
}

std::string toml_set_root_key(std::string_view text, std::string_view key, std::string_view value)
{
    auto [bom, body] = split_bom(text);
    return std::string(bom) + set_root_key_body(body, key, value);
}

std::string toml_remove_section_key(std::string_view text, std::string_view section, std::string_view key)
{
    auto [bom, body] = split_bom(text);
    auto lines = lines_as_written(body);
    auto range = section_range(lines, section);
    if (!range)
        return std::string(text);
    bool removed = false;
    for (auto i = range->second; i > range->first; --i) {
        if (line_key(lines[i - 1]) == key) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i - 1));
            removed = true;
        }
    }
    return removed ? std::string(bom) + join_lines(lines) : std::string(text);
}

std::string unquote_toml_value(std::string_view value)
{
    auto trimmed = trim_unicode_space(value);
    if (trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') && trimmed.back() == trimmed.front())
        return std::string(trimmed.substr(1, trimmed.size() - 2));
    return std::string(trim_unicode_space(trimmed.substr(0, trimmed.find('#'))));
}

std::optional<std::string> toml_read_section_value(std::string_view text, std::string_view section, std::string_view key)
{
    std::string_view current;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = trim_unicode_space(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            auto name = line;
            while (!name.empty() && name.front() == '[')
                name.remove_prefix(1);
            while (!name.empty() && name.back() == ']')
                name.remove_suffix(1);
            current = name;
            continue;
        }
        if (line.front() == '#')
            continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (trim_unicode_space(line.substr(0, equals)) != key || current != section)
            continue;
        auto value = unquote_toml_value(line.substr(equals + 1));
        if (value.empty())
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::string quote_toml_string(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\b':
            quoted += "\\b";
            break;
        case '\t':
            quoted += "\\t";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\f':
            quoted += "\\f";
            break;
        case '\r':
            quoted += "\\r";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                quoted += escape;
            } else {
                quoted += c;
            }
        }
    }
    quoted += '"';
    return quoted;
}

} // namespace pelmor
