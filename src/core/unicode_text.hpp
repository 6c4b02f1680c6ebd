#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// True for the characters of Unicode's White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t c);

// Number of Unicode scalar values in valid UTF-8 `text`.
[[nodiscard]] std::size_t char_count(std::string_view text);

// The first `count` characters of valid UTF-8 `text` (all of it when shorter).
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);

// The last `count` characters of valid UTF-8 `text` (all of it when shorter).
[[nodiscard]] std::string_view last_chars(std::string_view text, std::size_t count);

// The characters of valid UTF-8 `text`, in order.
[[nodiscard]] std::vector<char32_t> str_to_char_vec(std::string_view text);

// The byte offset of the character that `pos` falls in: `pos` stepped back over UTF-8
// continuation bytes (never before 0); `pos` itself when it is at or past the end.
[[nodiscard]] std::size_t char_start_at(std::string_view text, std::size_t pos);

// The byte offset of the first character boundary at or after `pos`: `pos` stepped forward
// over UTF-8 continuation bytes (never past the end).
[[nodiscard]] std::size_t char_end_at(std::string_view text, std::size_t pos);

// At most `max_bytes` leading bytes of `text`, shortened so a UTF-8 sequence is never split.
[[nodiscard]] std::string_view first_bytes(std::string_view text, std::size_t max_bytes);

// At most `max_bytes` trailing bytes of `text`, shortened so a UTF-8 sequence is never split.
[[nodiscard]] std::string_view last_bytes(std::string_view text, std::size_t max_bytes);

// `c` lower-cased when it is an ASCII letter A-Z; any other byte unchanged.
[[nodiscard]] constexpr char ascii_lower_char(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with ASCII letters lower-cased; other bytes unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Whether the text is not empty and holds only the digits 0 to 9.
[[nodiscard]] bool all_ascii_digits(std::string_view text);

// Equal with A-Z and a-z folded, nothing else.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);
[[nodiscard]] bool ascii_istarts_with(std::string_view text, std::string_view prefix);
[[nodiscard]] bool ascii_iends_with(std::string_view text, std::string_view suffix);

// Splits `text` at runs of Unicode white space and joins the non-empty pieces with one blank.
[[nodiscard]] std::string collapse_unicode_spaces(std::string_view text);

// Decodes one character at `at` of valid UTF-8 `text` and advances `at` past it.
char32_t decode_utf8_at(std::string_view text, std::size_t& at);

// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

// Replaces each invalid UTF-8 sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

} // namespace pelmor
