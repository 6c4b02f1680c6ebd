#pragma once

#include "core/result.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// Line edits of the agent home's config.toml. The file belongs to the agent tool and its
// user, so it is never re-serialised: only the one line of the key changes (or is added),
// every other byte stays as it was. A UTF-8 byte order mark at the start stays at the start,
// and a replaced line keeps the carriage return of its CRLF end. Nothing here touches a file:
// config_writer.hpp reads, checks and writes.

// `text` with `key = value` in the section `[<section>]` (a dotted name such as
// "compat.claude" is matched as written): the key's line there is replaced, else the line is
// added at the end of the section, else the section with the line is appended. `value` goes
// in double quotes when `quoted` is set, bare otherwise; it is not escaped.
[[nodiscard]] std::string toml_set_section_key(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value, bool quoted);

// `text` with `key = value` in the section [ui]: the key's line there is replaced, else the
// line is added at the end of the section, else the section with the line is appended.
// `value` goes in double quotes when `quoted` is set, bare otherwise; it is not escaped.
[[nodiscard]] std::string toml_set_ui_key(
    std::string_view text, std::string_view key, std::string_view value, bool quoted);

// `text` with `key = value` (bare) among the root keys, before the first section header: the
// key's root line is replaced, else the line is added after the last root line.
[[nodiscard]] std::string toml_set_root_key(std::string_view text, std::string_view key, std::string_view value);

// `text` without the lines of `key` in the section `[<section>]` (its first occurrence; the
// root keys before the first header when `section` is empty). Every other line stays as it
// was; `text` comes back unchanged when the key has no line there.
[[nodiscard]] std::string toml_remove_section_key(
    std::string_view text, std::string_view section, std::string_view key);

// `text` as a TOML basic string, quotes included: backslash and double quote escaped, the
// control characters written as \b \t \n \f \r or \uXXXX, and U+007F as \u007f (TOML
// forbids it raw). Everything else is copied.
[[nodiscard]] std::string quote_toml_string(std::string_view text);

// The value of `key` in `[<section>]` ("" for the keys before the first header), read the way
// the agent tool's settings pages read it: headers are lines that begin with "[" and end with
// "]", every bracket at both ends dropped ("[[x]]" names x); comment lines are skipped; the
// first line of the key decides, its value passed through unquote_toml_value. nullopt when the
// key has no line there or its first line holds an empty value.
[[nodiscard]] std::optional<std::string> toml_read_section_value(
    std::string_view text, std::string_view section, std::string_view key);

// A value as written after "key = ": in matching single or double quotes, the text between them
// (escapes are not decoded); otherwise the text before the first "#", trimmed.
[[nodiscard]] std::string unquote_toml_value(std::string_view value);

// One value an edit promises to leave in the file: the key path ({"ui", "yolo"},
// {"model", "relay"} for a whole table) and the value as TOML text, as it would follow
// "key = " ("true", "\"auto\"", "{ a = 1 }"), or nullopt for a key that must be gone.
struct TomlChange {
    std::vector<std::string> path;
    std::optional<std::string> value;
};

// Whether `edited` means exactly what `original` meant with `changes` applied: the same
// tables, keys and values (formatting, comments and key order aside), the changed keys
// holding their new values. True when `original` does not read as TOML: a file that is broken
// already has nothing left to damage.
[[nodiscard]] bool toml_edit_holds(
    std::string_view original, std::string_view edited, std::span<TomlChange const> changes);

// Whether any key of `text`, at any depth (inline tables and arrays of tables included), is one
// `wanted` accepts; nullopt when `text` does not read as TOML.
[[nodiscard]] std::optional<bool> toml_any_key_named(
    std::string_view text, std::function<bool(std::string_view key)> const& wanted);

// The key path of a section name as the headers write it ("compat.claude" → compat, claude),
// with `key` after it; an empty section is the top level.
[[nodiscard]] std::vector<std::string> toml_key_path(std::string_view section, std::string_view key);

// The same edits, checked before anything is written: when `text` reads as TOML, the result
// must read too, with the key holding the value and nothing else changed (toml_edit_holds).
// Line edits cannot see multi-line strings,
// quoted or dotted table names, inline tables and the like; on such a file the edit fails
// (Errc::unsupported) and the caller leaves the file as it is rather than damage it. A file
// that does not read as TOML is edited as before: there is nothing left to damage.
[[nodiscard]] Result<std::string> toml_set_section_key_checked(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value, bool quoted);
[[nodiscard]] Result<std::string> toml_set_root_key_checked(
    std::string_view text, std::string_view key, std::string_view value);

} // namespace pelmor
