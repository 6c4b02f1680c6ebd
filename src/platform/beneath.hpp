#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Work on a file named relative to a folder that never leaves that folder: every step of the
// name, symbolic links included, must resolve inside it (on Linux openat2 with RESOLVE_BENEATH;
// where that call is missing, a walk that refuses every link). A link inside the folder that
// stays inside it is followed; one that leads out is refused with Errc::invalid_argument,
// "path escapes project root".
namespace pelmor::platform {

enum class BeneathKind {
    missing, // nothing at the name (or a folder on the way is missing)
    regular, // a regular file, links followed
    folder, // a folder, links followed
    other, // a FIFO, a socket, a device
};

// What lies at `relative` under `root`. Errors: "path escapes project root" for a name that
// resolves outside the root, or the system's text.
[[nodiscard]] Result<BeneathKind> kind_beneath(std::filesystem::path const& root, std::string_view relative);

// Removes the name `relative` (a file, or a link, never a folder) under `root`. The folder that
// holds it is reached beneath the root; the last step is removed itself, not followed.
// Errors: the system's text (a folder gives "Is a directory (os error 21)").
[[nodiscard]] Result<void> remove_file_beneath(std::filesystem::path const& root, std::string_view relative);

// The whole of the regular file `relative` under `root`, at most `cap` bytes, read through the
// descriptor that was opened beneath the root (never blocks on a FIFO). Errors: "path escapes
// project root", "not a file", "larger than <cap> bytes", or the system's text.
[[nodiscard]] Result<std::string> read_file_beneath(
    std::filesystem::path const& root, std::string_view relative, std::uint64_t cap);

struct BeneathWriteFailure {
    enum class Stage {
        parent, // a folder on the way could not be made or reached
        temp, // the temporary file could not be written
        rename, // the temporary file could not be moved over the target
    };
    Stage stage { Stage::temp };
    std::string text; // the system's text
};

// Replaces the whole content of `relative` under `root`: missing folders on the way are made
// (beneath the root), `content` is written to `temp_name` in the target's folder (created or
// truncated, never through a link), then renamed over the target. An existing target keeps its
// permission bits. A failed write or rename removes the temporary file.
[[nodiscard]] std::expected<void, BeneathWriteFailure> replace_file_beneath(std::filesystem::path const& root,
    std::string_view relative, std::string_view temp_name, std::string_view content);

} // namespace pelmor::platform
