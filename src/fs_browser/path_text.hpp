#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Text rules for paths the page sends: what a pasted or dropped path text means as a file
// system path, when two texts name the same place, and how a path is shown relative to a
// folder. Nothing here touches the file system except asking for the user's home folder.
namespace pelmor {

// A pasted or dropped path text as a file system path text: trimmed, a "file://" URL (with an
// optional "localhost") reduced to its path and percent-decoded when that gives UTF-8, "~" and
// "~/…" expanded to the home folder, the Windows long-path prefix removed, trailing
// separators dropped (a drive root keeps one). Never fails; blank text gives "".
[[nodiscard]] std::string normalize_input_path(std::string_view text);

// The key under which two path texts name the same place: the normalised text without
// trailing separators. Case is kept where the file system keeps it apart (Linux); where
// it does not, ASCII letters are folded and '\' counts as '/'.
[[nodiscard]] std::string path_compare_key(std::string_view text);

// `path` relative to `root` with '/' between components when it lies under the root
// (component by component; "" for the root itself), else the whole path. Lossy text.
[[nodiscard]] std::string relative_slash_path(std::filesystem::path const& root, std::filesystem::path const& path);

// A platform path as text, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::filesystem::path const& path);

// The last component as text (lossy), or "" when the path has none.
[[nodiscard]] std::string file_name_text(std::filesystem::path const& path);

} // namespace pelmor
