#pragma once

#include <string_view>

namespace pelmor {

// `text` without leading and trailing Unicode white space (the White_Space property).
// Invalid UTF-8 at either end stops the trim there.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

} // namespace pelmor
