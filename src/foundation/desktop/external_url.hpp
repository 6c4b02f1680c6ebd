#pragma once

#include "core/result.hpp"

#include <string_view>

namespace pelmor {

// Opens an http(s) address in the system browser. The text is trimmed; fails with "empty url",
// "only http(s) URLs allowed" (the scheme is compared in lower case, as written), "invalid url"
// (a NUL, line feed or carriage return anywhere), or the browser start's error text.
[[nodiscard]] Result<void> open_external_url_checked(std::string_view url);

} // namespace pelmor
