#pragma once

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

} // namespace pelmor
