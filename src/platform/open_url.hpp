#pragma once

#include "core/result.hpp"

#include <string_view>

namespace pelmor::platform {

// Opens a web address in the user's browser without waiting for it (Linux: xdg-open; Windows:
// the URL protocol handler). The address must already have been checked by the caller. Fails
// with the start error's text.
[[nodiscard]] Result<void> open_url_in_browser(std::string_view url);

} // namespace pelmor::platform
