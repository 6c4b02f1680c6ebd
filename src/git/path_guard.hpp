#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// A project root and a file path from the page, resolved and confined to the root. The guard
// works on texts and the canonical root; the file operations that follow reach the file
// beneath the root (platform/beneath.hpp), so a link inside the project that leads out is
// never acted through.
namespace pelmor::git {

struct ProjectFilePath {
    std::filesystem::path root; // canonical (or the normalised text when that fails)
    std::string relative_path; // "/"-separated, plain names only on the relative route
    std::filesystem::path absolute_path;
};

// Errors: "empty path", "project not a directory", "path outside project root", "not a file
// path", "path escapes project root".
[[nodiscard]] Result<ProjectFilePath> project_relative_path_guard(std::string_view root, std::string_view path);

// The reply of the delete and restore commands.
struct FileActionResult {
    bool ok = false;
    std::optional<ProjectFilePath> paths; // null paths when the guard refused
    bool needs_untracked_confirm = false;
    std::optional<std::string> reason;
    std::string action = "none";
};

[[nodiscard]] nlohmann::ordered_json to_json(FileActionResult const& result);

} // namespace pelmor::git
