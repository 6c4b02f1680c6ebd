#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The most characters (Unicode scalar values) an optional prompt text keeps.
inline constexpr std::size_t max_prompt_chars = 32'768;

// Trimmed of Unicode white space and cut to 32,768 characters; nothing for no text or a
// blank one. NUL characters are kept.
[[nodiscard]] std::optional<std::string> clamp_prompt_text(std::optional<std::string_view> text);

// Like clamp_prompt_text, but every NUL character is removed first.
[[nodiscard]] std::optional<std::string> sanitize_prompt_text(std::optional<std::string_view> text);

// Orders records by their name (`key` gives it) byte by byte, keeping the order of equal
// names: "B" before "a", "ab" before "abc".
template<typename Record, typename Key>
void sort_records_by_name(std::vector<Record>& records, Key key)
{
    std::stable_sort(records.begin(), records.end(),
        [&](Record const& a, Record const& b) { return std::string_view(key(a)) < std::string_view(key(b)); });
}

} // namespace pelmor
