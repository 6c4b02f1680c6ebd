#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pelmor {

struct MirrorHost;
struct RemoteImState;

// What the core asks of the desktop. The GTK shell fills these in before the first
// command runs; without a display they stay empty and the callers treat them as absent.
// Every hook may be called from any thread: the shell forwards to its UI thread itself.
struct DesktopHooks {
    // Shows, un-minimises and focuses the window "main"; fails "main window not found".
    std::function<Result<void>()> focus_main_window;
    // Brings "main" back from the tray (taskbar, show, un-minimise, focus); silent.
    std::function<void()> show_main_window;
    // Badge of the window "main": the number of busy chats, 0 removes it.
    std::function<void(std::uint32_t count)> set_badge_count;
    // Tooltip (on Linux: the indicator's title) of the tray icon.
    std::function<void(std::string const& tooltip)> set_tray_tooltip;
    // Rebuilds the tray menu from the current chats and usage; the error's text on failure.
    std::function<Result<void>()> refresh_tray_menu;
    // Ends the event loop; the process then exits with `code`.
    std::function<void(int code)> exit;
};

// The application handle that commands, tasks and handlers receive. Lives for the whole
// run; the shared state objects are created once by `run` and never replaced.
struct AppHandle {
    DesktopHooks desktop;
    std::shared_ptr<MirrorHost> mirror;
    std::shared_ptr<RemoteImState> remote_im;
};

} // namespace pelmor
