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

// `text` with ASCII letters lower-cased; other bytes unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Splits `text` at runs of Unicode white space and joins the non-empty pieces with one blank.
[[nodiscard]] std::string collapse_unicode_spaces(std::string_view text);

// Decodes one character at `at` of valid UTF-8 `text` and advances `at` past it.
char32_t decode_utf8_at(std::string_view text, std::size_t& at);

// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

// Replaces each invalid UTF-8 sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

} // namespace pelmor
