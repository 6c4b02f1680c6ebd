#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Saving a file from the in-app editor: only an existing file, at most 2 MiB, never over a
// version that changed on disk since the editor loaded it, and always whole (a temporary
// file beside it renamed over it).
namespace pelmor {

inline constexpr std::uint64_t save_size_limit = 2'097'152;

struct SavedFileView {
    std::string relative_path;
    std::string absolute_path;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
};

[[nodiscard]] nlohmann::ordered_json to_json(SavedFileView const& view);

// Writes `content` (bytes as received) over the existing file `target`. `expected_mtime_ms`
// is the stamp the editor started from; absent or 0 skips the check. Errors: "not a file:
// <target>", "file too large to save in-app (max 2097152 bytes)", "CONFLICT: file changed on
// disk (mtime <now>, expected <expected>)", "invalid parent directory", "write temp: …",
// "rename into place: …", "stat after write: …".
[[nodiscard]] Result<SavedFileView> save_file_in_app(std::filesystem::path const& target, std::string relative,
    std::string_view content, std::optional<std::uint64_t> expected_mtime_ms);

} // namespace pelmor
