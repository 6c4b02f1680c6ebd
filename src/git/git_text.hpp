#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Readers of git's machine output and the text rules of the git commands. Pure: nothing here
// touches files or processes.
namespace pelmor::git {

using ojson = nlohmann::ordered_json;

// Git output as text: invalid UTF-8 replaced, then Unicode white space trimmed at both ends.
[[nodiscard]] std::string git_trimmed_text(std::string_view bytes);
// The first `count` characters (Unicode scalar values) of valid UTF-8 `text`.
[[nodiscard]] std::string git_first_chars(std::string_view text, std::size_t count);

// The kind word of the porcelain letters X (index) and Y (work tree).
[[nodiscard]] std::string git_status_kind(char x, char y);
// `base` and `relative` joined with "/" separators.
[[nodiscard]] std::string join_forward_slash_path(std::string_view base, std::string_view relative);
// The last "/"-separated segment ("" when the path ends with "/").
[[nodiscard]] std::string path_file_name(std::string_view path);

// One record of `git status --porcelain=v1 -z`.
struct StatusRecord {
    char x = ' ';
    char y = ' ';
    std::string path; // the first path field, as the reader was asked to shape it
    std::optional<std::string> original_path; // a rename's or copy's source
};

// Reads `status --porcelain=v1 -z`. With `unquote`, paths pass through unquote_git_path and
// the source of a rename is read past (the review bundle's form); without it, they are trimmed
// with "\" turned into "/" (the status command's form).
[[nodiscard]] std::vector<StatusRecord> parse_status_z(std::string_view output, bool unquote);

// The status command's entry of one record (see GitStatusEntry).
[[nodiscard]] ojson status_entry_json(std::string_view root, StatusRecord const& record);

// A path as git prints it (maybe quoted, with C escapes) as plain text with "/" separators.
[[nodiscard]] std::string unquote_git_path(std::string_view text);

// A multi-file diff cut into one text per file, keyed by the file's path, in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> split_diff_by_file(std::string_view text);

// Added and removed lines of a diff text.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> count_diff_lines(std::string_view text);

struct NumstatRecord {
    std::string path; // the file, for a rename its new name
    std::int32_t added = 0;
    std::int32_t removed = 0;
    bool binary = false;
};

// Reads `diff --numstat -z`: "<added>\t<removed>\t<path>\0", or for a rename or copy
// "<added>\t<removed>\t\0<old>\0<new>\0" (the record names the new path).
[[nodiscard]] std::vector<NumstatRecord> parse_numstat_z(std::string_view output);

// A signed 32-bit decimal ("+" or "-" allowed, digits only), 0 for anything else.
[[nodiscard]] std::int32_t parse_git_count(std::string_view text);

// One worktree of `git worktree list --porcelain`.
struct GitWorktreeEntry {
    std::string path;
    std::optional<std::string> head;
    std::optional<std::string> branch;
    bool detached = false;
    bool is_main = false;
    bool locked = false;
    bool prunable = false;
};

[[nodiscard]] std::vector<GitWorktreeEntry> parse_worktree_porcelain(std::string_view text);
[[nodiscard]] ojson to_json(GitWorktreeEntry const& entry);
[[nodiscard]] std::vector<std::string> prunable_worktree_paths(std::vector<GitWorktreeEntry> const& entries);

// The name rules of a new worktree: the trimmed name or the refusal.
[[nodiscard]] std::expected<std::string, std::string> validate_worktree_name(std::string_view name);
// A start point: none, the trimmed ref, or the refusal.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> validate_branch_ref(
    std::optional<std::string_view> ref);
// A prune expiry: none, the trimmed text, or the refusal.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> validate_max_age(
    std::optional<std::string_view> max_age);
// A repository slug owner/name: none, the slug, or the refusal.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> validate_github_repo_slug(
    std::optional<std::string_view> slug);

enum class WorktreeLayout { sibling, cli };
[[nodiscard]] WorktreeLayout parse_worktree_layout(std::optional<std::string_view> layout);

// Lines of prune output that tell of a removal (or would-be removal).
[[nodiscard]] std::size_t count_pruned_lines(std::string_view text);

// Two path texts naming the same place (exactly on Linux, whose names keep case apart).
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);

} // namespace pelmor::git
