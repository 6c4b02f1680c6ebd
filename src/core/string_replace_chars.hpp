#pragma once

#include <string>
#include <string_view>

namespace pelmor {

// A copy of `text` in which every `first` and every `second` (ASCII characters) is replaced by
// `replacement`, which may be empty.
[[nodiscard]] std::string string_replace_chars(
    std::string_view text, char first, char second, std::string_view replacement);

} // namespace pelmor
