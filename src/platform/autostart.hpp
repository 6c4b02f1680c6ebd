#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace pelmor::platform {

// Start at login for this program, without extra arguments. The entry is written and removed
// by foundation/desktop/autostart.hpp through the atomic writer; this layer knows where it
// lives and what it says.

// Linux: the XDG autostart entry "com.pelmor.gui.desktop" in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart).
[[nodiscard]] Result<std::filesystem::path> autostart_entry();

// The entry's content that starts `executable`.
[[nodiscard]] Result<std::string> autostart_entry_text(std::filesystem::path const& executable);

// True when the entry exists and the desktop's own settings have not switched it off.
[[nodiscard]] Result<bool> autostart_is_enabled();

} // namespace pelmor::platform
