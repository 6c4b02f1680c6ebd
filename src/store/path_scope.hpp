#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

// The path scope: the folders under which a path named from outside the process (the front
// end, the media scheme and server, remote clients) may be read, written or served. Base roots
// come from the trusted projects and the application's own folders; extra roots are added as
// the user picks files or the application places them. Paths are compared in canonical form
// (symbolic links resolved, no "." or ".."), component by component.
namespace pelmor {

inline constexpr std::size_t max_extra_roots = 256;

// Rebuilds the base roots: the trusted projects' folders (those that exist), the application
// home, the private temporary folder, the agent home of the settings' mode and ~/.dovu. The
// start-up runs it first, and every successful write of projects.json runs it again.
void compute_allowed_roots();

// True when `path` (canonical) lies within a base or extra root. Builds the base roots first
// when there are none.
[[nodiscard]] bool path_within_allowed_roots(std::filesystem::path const& path);

// Adds an extra root: the canonical folder, or a file's folder. The oldest extra root goes
// once there are more than 256.
void allow_path_root(std::filesystem::path const& path);

// Adds one file as an extra root of its own: that file may be served, nothing beside it.
void allow_path_file(std::filesystem::path const& path);

// The canonical path when it lies within the roots. Errors: "path not found: <system text>"
// (missing or unreadable item), "path not allowed: outside trusted project or app data roots".
[[nodiscard]] Result<std::filesystem::path> resolve_scoped_path(std::string_view path);

// Component containment: `path` equals `root` or lies under it. A path holding a ".." never
// does.
[[nodiscard]] bool path_is_within(std::filesystem::path const& path, std::filesystem::path const& root);

// Copies of the two lists, for diagnostics and tests.
[[nodiscard]] std::vector<std::filesystem::path> allowed_base_roots();
[[nodiscard]] std::vector<std::filesystem::path> allowed_extra_roots();

} // namespace pelmor
