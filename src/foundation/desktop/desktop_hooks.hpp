#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <expected>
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

// The answer of an open-file dialog: the chosen path, nothing when cancelled, or the shell's
// error text.
using FilePicked = std::function<void(Result<std::optional<std::string>>)>;

// The answer of a dialog that may choose several items: the chosen paths in the dialog's
// order (empty when cancelled), or the shell's error text.
using PathsPicked = std::function<void(Result<std::vector<std::string>>)>;

// What a folder or several-files dialog chooses.
enum class PathPick { folder, files };

// Why the desktop clipboard could not be read or written.
enum class ClipboardFault {
    occupied, // its owner did not answer in time
    conversion, // what it holds, or was to hold, could not be turned into the needed form
    general, // anything else; the text says what
};

struct ClipboardFailure {
    ClipboardFault fault = ClipboardFault::general;
    std::string detail; // for `general`
};

// The image on the clipboard as its owner offers it: the bytes of one image type (PNG when it
// offers PNG) and that type's name.
struct ClipboardImageBytes {
    std::string mime;
    std::string bytes;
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
    // Shows the native open-file dialog for one file and returns at once; `done` gets the
    // chosen path later, exactly once, on the UI thread: nothing when the dialog was cancelled
    // or closed because the application quits. No thread waits for the person meanwhile.
    std::function<void(std::string const& title, std::vector<FileDialogFilter> const& filters, FilePicked done)>
        pick_file;
    // Shows the native folder chooser (one folder) or the open-files dialog (several files),
    // without filters, starting folder or owner window, and returns at once; `done` gets the
    // choice later, exactly once, on the UI thread, as pick_file does.
    std::function<void(std::string const& title, PathPick kind, PathsPicked done)> pick_paths;
    // Builds the application menu (File, Edit, Window, Help) in the host-text language and
    // installs it in place of the previous one; the shell's error text on failure.
    std::function<Result<void>()> build_app_menu;
    // Shows the native save-file dialog, offering `default_name` in the folder the dialog
    // chooses, and returns at once; `done` gets the chosen path later, exactly once, on the UI
    // thread, after the person has confirmed replacing an existing file: nothing when the
    // dialog was cancelled or closed because the application quits.
    std::function<void(std::string const& title, std::string const& default_name,
        std::vector<FileDialogFilter> const& filters, FilePicked done)>
        pick_save_file;
    // The clipboard's image: nothing when it holds no image. Blocks the calling thread until
    // the clipboard's owner has answered (a few seconds at most); never call it on the UI thread.
    std::function<std::expected<std::optional<ClipboardImageBytes>, ClipboardFailure>()> read_clipboard_image;
    // Takes the clipboard and offers the image whose PNG file is `png`, as PNG and in the other
    // image types the desktop can convert it to. Blocks as read_clipboard_image does.
    std::function<std::expected<void, ClipboardFailure>(std::string png)> write_clipboard_image;
    // Ends the event loop; the process then exits with `code`.
    std::function<void(int code)> exit;
};

} // namespace pelmor
