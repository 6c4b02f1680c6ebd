#pragma once

#include "core/result.hpp"

#include <filesystem>

namespace pelmor {

// Turns start at login on for `executable` (platform::autostart_entry, written whole through
// the atomic writer) or off (the entry and its lock file removed; nothing there is success).
[[nodiscard]] Result<void> autostart_enable(std::filesystem::path const& executable);
[[nodiscard]] Result<void> autostart_disable();

} // namespace pelmor
