#include "agent/config/toml_lines.hpp"

#include <toml++/toml.h>

#include <optional>
#include <sstream>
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
                lines[i] = entry;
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

    std::string node_text(toml::node const& node)
    {
        std::ostringstream out;
        node.visit([&](auto const& value) { out << value; });
        return out.str();
    }

    // Whether the edited text still reads when the original did, with `path` ("ui.yolo")
    // holding the value that the line `entry` sets.
    Result<std::string> checked(
        std::string_view original, std::string edited, std::string const& path, std::string const& entry)
    {
        if (!parse_toml(original))
            return edited;
        auto after = parse_toml(edited);
        auto wanted = parse_toml(entry);
        if (after && wanted) {
            auto const* node = toml::at_path(*after, path).node();
            auto const* value = wanted->get("v");
            if (node && value && node->type() == value->type() && node_text(*node) == node_text(*value))
                return edited;
        }
        return fail(Errc::unsupported,
            "config.toml: `" + path + "` cannot be set by a line edit in this file; it is left as it is");
    }

} // namespace

Result<std::string> toml_set_section_key_checked(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value, bool quoted)
{
    return checked(text, toml_set_section_key(text, section, key, value, quoted),
        std::string(section) + "." + std::string(key), key_line("v", value, quoted));
}

Result<std::string> toml_set_root_key_checked(std::string_view text, std::string_view key, std::string_view value)
{
    return checked(text, toml_set_root_key(text, key, value), std::string(key), key_line("v", value, false));
}

std::string toml_set_ui_key(std::string_view text, std::string_view key, std::string_view value, bool quoted)
{
    return toml_set_section_key(text, "ui", key, value, quoted);
}

std::string toml_set_section_key(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value, bool quoted)
{
    auto entry = key_line(key, value, quoted);
    auto lines = lines_as_written(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (header_name(lines[i]) == section) {
            set_in_range(lines, i + 1, next_header(lines, i + 1), key, entry);
            return join_lines(lines);
        }
    }
    std::string result(text);
    if (!result.empty() && !result.ends_with('\n'))
        result += '\n';
    if (!trim_ascii(result).empty() && !result.ends_with("\n\n"))
        result += '\n';
    result.append("[").append(section).append("]\n").append(entry).append("\n");
    return result;
}

std::string toml_set_root_key(std::string_view text, std::string_view key, std::string_view value)
{
    auto entry = key_line(key, value, false);
    if (text.empty())
        return entry + "\n";
    auto lines = lines_as_written(text);
    auto end = next_header(lines, 0);
    set_in_range(lines, 0, end, key, entry);
    return join_lines(lines);
}

} // namespace pelmor
