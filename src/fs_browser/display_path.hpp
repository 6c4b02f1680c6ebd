#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

// A path as the agent prints it in chat (absolute, project-relative, shortened with "..." or
// "…", a wildcard pattern, "~/…") turned into the one existing file it means.
namespace pelmor {

// Tries, first hit wins: the text as an absolute path; else under the root, by wildcard,
// under the root's parent and its sibling folders, then by path suffix in and beside the
// root. Errors: "empty path", "invalid path" (a NUL), "path not found: <system text>" (found
// but not canonical), "not a file: <cleaned text>". Reads the file system, writes nothing,
// and does not consult the allowed roots.
[[nodiscard]] Result<std::filesystem::path> resolve_display_path(
    std::optional<std::filesystem::path> const& root, std::string_view text);

} // namespace pelmor
