#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <string>

// What changed in a project: the status list, one file's diff against HEAD and the review
// bundle of every uncommitted change. Each blocks its thread for its git children.
namespace pelmor::git {

using ojson = nlohmann::ordered_json;

inline constexpr std::size_t max_status_entries = 2000;
inline constexpr std::size_t max_diff_chars = 400'000;
inline constexpr std::size_t max_bundle_files = 2000;
inline constexpr std::size_t max_bundle_diff_chars = 1'500'000;
inline constexpr std::size_t max_file_diff_chars = 250'000;
inline constexpr std::size_t max_untracked_bytes = 131'072;

[[nodiscard]] Result<ojson> git_status(std::string const& project);
[[nodiscard]] Result<ojson> git_file_diff(std::string const& project, std::string const& path);
[[nodiscard]] Result<ojson> git_review_bundle(std::string const& project);

// The diff that shows an untracked text file as added whole; none for a file that is missing,
// not regular, larger than the cap, not UTF-8, or reached through a link leading out of `root`.
// `binary` is set for a NUL among the first 8,000 bytes.
struct UntrackedDiff {
    std::optional<std::string> diff;
    bool binary = false;
    std::int32_t added = 0;
};
[[nodiscard]] UntrackedDiff untracked_file_diff(std::string const& root, std::string const& path);

} // namespace pelmor::git
