#pragma once

#include "core/result.hpp"

#include <functional>
#include <string_view>

// Small shell helpers: showing an item in the file manager, and keeping the main window a
// normal application window with its own taskbar entry when it is hidden to the tray, shown
// again, or was given an owner.
namespace pelmor {

// Shows the item selected in the desktop's file manager; when no file manager answers, opens
// the item's folder instead. Errors: "path not found: <path as given>" (nothing started),
// "explorer /select: <why the opener could not start>". Blocks briefly: call it off the UI
// thread.
[[nodiscard]] Result<void> reveal_in_explorer(std::string_view path);

// What the desktop shell does to the main window. Each hook returns false when the window has
// no native handle (yet).
struct WindowStyleHooks {
    // Clears any owner, drops tool-window and always-on-top state, restores the minimise box,
    // and gives the window its taskbar entry back.
    std::function<bool()> restore_standalone_window;
    // Hides (true) or restores (false) the window's taskbar entry.
    std::function<bool(bool hidden)> set_taskbar_hidden;
};

// The shell installs its hooks once its main window exists.
void set_window_style_hooks(WindowStyleHooks hooks);

// After creating the main window and whenever it is brought forward. Logs "win_shell: no hwnd
// for main window" when there is no window to act on.
void main_window_owner_reset();

// True when the main window is hidden to the tray, false when it is being brought forward
// (which then also resets it as main_window_owner_reset does). Silent without a window.
void set_window_taskbar_hidden(bool hidden);

} // namespace pelmor
