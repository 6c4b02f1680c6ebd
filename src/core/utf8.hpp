#pragma once

#include <cstddef>
#include <string_view>

namespace pelmor {

// Length (2 to 4) of the well-formed multi-byte UTF-8 sequence that starts at `p`, storing its
// scalar value in `*code` when given; 0 when the bytes there are not one (overlong forms,
// surrogates, values past U+10FFFF and cut-short sequences included). `p < end` is required.
[[nodiscard]] std::size_t utf8_sequence_length(
    unsigned char const* p, unsigned char const* end, char32_t* code = nullptr);

// The byte offset of the first sequence in `text` that is not well-formed UTF-8, or npos when
// there is none. Runs of ASCII are skipped eight bytes at a time.
[[nodiscard]] std::size_t utf8_error_offset(std::string_view text);

// True when `text` is well-formed UTF-8.
[[nodiscard]] inline bool is_valid_utf8(std::string_view text)
{
    return utf8_error_offset(text) == std::string_view::npos;
}

} // namespace pelmor
