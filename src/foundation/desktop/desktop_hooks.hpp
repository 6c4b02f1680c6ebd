#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelmor {

// A further window showing a page of the embedded front end.
struct WindowRequest {
    std::string label;
    std::string url; // inside the embedded front end, e.g. "index.html#/session/<id>"
    std::string title;
    int width = 0; // inner size, logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// One file-type choice of an open-file dialog: its name and the extensions it shows, without
// dots ("*" for every file).
struct FileDialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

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
    // Gives the open window `label` the title, then shows, un-minimises and focuses it (a
    // failing step does not stop the next); false when no window has that label.
    std::function<bool(std::string const& label, std::string const& title)> raise_window;
    // Creates the window with its web view; every other option at the shell's default. The
    // shell's error text on failure.
    std::function<Result<void>(WindowRequest const& request)> build_window;
    // Shows the native open-file dialog for one file and waits for the user; nothing when the
    // dialog is cancelled. Call it off the UI thread (the blocking pool).
    std::function<Result<std::optional<std::string>>(
        std::string const& title, std::vector<FileDialogFilter> const& filters)>
        pick_file;
    // Ends the event loop; the process then exits with `code`.
    std::function<void(int code)> exit;
};

} // namespace pelmor
