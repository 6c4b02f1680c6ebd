#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace pelmor::platform {

// Opens an existing file or folder with the desktop's default handler (Linux: `xdg-open` with
// the absolute path as its one argument, never through a shell). Returns once the opener has
// started; nothing waits for it. Fails with the start error's text.
[[nodiscard]] Result<void> open_with_default_handler(std::filesystem::path const& item, std::string const& child_path);

} // namespace pelmor::platform
