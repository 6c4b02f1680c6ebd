#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Finding the one file that a partial path text means inside a project: a pattern whose last
// segment holds '*' or '?', or the tail of a path whose beginning is missing.
namespace pelmor {

// Glob matching over bytes, case-sensitive: '?' one byte, '*' any run of bytes.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view name);

// The regular file (never a link) in the pattern's folder whose name matches its last
// segment; of several, the shortest name, then by lower-cased name. nullopt when the pattern
// has no wildcard in its last segment, one in a folder segment, or nothing matches.
[[nodiscard]] std::optional<std::filesystem::path> resolve_glob_path(
    std::filesystem::path const& root, std::string_view pattern);

// The tails of a path text, longest (five segments) first down to the bare name; a leading
// drive segment ("C:") is dropped.
[[nodiscard]] std::vector<std::string> path_query_segments(std::string_view query);

// Walks the project (preferred folders first, build and dependency folders skipped, at most
// 50,000 entries for a bare name and 30,000 otherwise) for the single file whose path ends
// with one of the query's tails, longest tail first. nullopt when no tail has exactly one.
[[nodiscard]] std::optional<std::filesystem::path> find_file_by_path_suffix(
    std::filesystem::path const& root, std::string_view query);

} // namespace pelmor
