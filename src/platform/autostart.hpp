#pragma once

#include "core/result.hpp"

#include <filesystem>

namespace pelmor::platform {

// Start at login for this program, without extra arguments. Linux: an XDG autostart entry
// "com.pelmor.gui.desktop" in $XDG_CONFIG_HOME/autostart (else ~/.config/autostart).
[[nodiscard]] Result<bool> autostart_is_enabled();
[[nodiscard]] Result<void> autostart_enable(std::filesystem::path const& executable);
[[nodiscard]] Result<void> autostart_disable();

} // namespace pelmor::platform
