#pragma once

#include "core/result.hpp"

#include <filesystem>

namespace pelmor::platform {

// A folder for the application's temporary files that only the current user can enter:
// $XDG_RUNTIME_DIR/pelmor-gui when the runtime folder exists, else pelmor-gui-<uid> in the
// system's temporary folder. Created owner-only when missing. Refused (error) when the item
// there is not a folder of this user's, or is a symbolic link: the shared temporary folder is
// never used in its place.
[[nodiscard]] Result<std::filesystem::path> private_temp_dir();

} // namespace pelmor::platform
