#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace pelmor {

// Line edits of the agent home's config.toml. The file belongs to the agent tool and its
// user, so it is never re-serialised: only the one line of the key changes (or is added),
// every other byte stays as it was.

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

// The same edits, checked before anything is written: when `text` reads as TOML, the result
// must read too, with the key holding the value. Line edits cannot see multi-line strings,
// quoted or dotted table names, inline tables and the like; on such a file the edit fails
// (Errc::unsupported) and the caller leaves the file as it is rather than damage it. A file
// that does not read as TOML is edited as before: there is nothing left to damage.
[[nodiscard]] Result<std::string> toml_set_section_key_checked(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value, bool quoted);
[[nodiscard]] Result<std::string> toml_set_root_key_checked(
    std::string_view text, std::string_view key, std::string_view value);

} // namespace pelmor
