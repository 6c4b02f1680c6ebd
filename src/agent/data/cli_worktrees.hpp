#pragma once

#include "agent/tool/cli_run.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The agent tool's own worktrees and its worktree database: the tool's `worktree list` and
// `worktree db path|stats|rebuild` run and their output read, whatever shape it comes in. Tool
// trouble is reported inside the results; nothing here fails a command.
namespace pelmor {

// Runs the located tool: (args, limit) -> output or error text. The commands pass the real
// runner; tests pass the fake tool.
using CliRunner = std::function<Result<CliRunOutput>(std::vector<std::string> const&, std::chrono::seconds)>;

// A runner over `tool` (nullopt: every run answers "Pelmor CLI not found").
[[nodiscard]] CliRunner cli_runner_for(std::optional<std::filesystem::path> tool);

inline constexpr std::size_t cli_worktree_item_limit = 200;
inline constexpr std::size_t cli_reason_chars = 240;

struct CliWorktreeItem {
    std::string id;
    std::string name;
    std::string path;
    std::optional<std::string> branch;
    std::optional<std::string> status;
    std::optional<std::string> kind;
    std::optional<std::string> repo_name;
    std::optional<std::string> source_repo;
    std::optional<std::string> head;
    bool path_ok { false };
};

struct CliWorktreeListResult {
    std::vector<CliWorktreeItem> worktrees;
    std::optional<std::string> reason;
    std::string source { "none" };
    bool available { false };
    bool cli_found { false };
};

[[nodiscard]] nlohmann::ordered_json cli_worktree_list_to_json(CliWorktreeListResult const& result);

[[nodiscard]] std::string normalize_cli_path(std::string_view text, std::filesystem::path const& home);
[[nodiscard]] std::string worktree_display_name(std::string_view id, std::string_view path);
// The items of the tool's JSON listing: one JSON value (white space around it allowed), an
// array of entries, an object holding one under "worktrees", "items" or "entries", or a single
// entry; entries without id and path passed over; at most 200. Fails on text that is not one
// JSON value, is not UTF-8 or nests deeper than the outside limit (the parser's text with its
// line and column).
[[nodiscard]] Result<std::vector<CliWorktreeItem>> worktree_items_from_json(
    std::string_view text, std::filesystem::path const& home);
[[nodiscard]] std::vector<CliWorktreeItem> worktree_items_from_text(
    std::string_view text, std::filesystem::path const& home);

// A repository filter the tool may be handed: not starting with "-" (it would become an
// option), no NUL, at most 256 bytes. Blank counts as none.
[[nodiscard]] bool cli_repo_filter_valid(std::string_view trimmed);

// The whole listing: JSON form first, the text table when the tool cannot give JSON.
[[nodiscard]] CliWorktreeListResult parse_cli_worktree_list(
    bool all, std::optional<std::string> const& repo, std::filesystem::path const& home, CliRunner const& run);

// The command: filter checked, tool located, listing read.
[[nodiscard]] CliWorktreeListResult list_cli_worktrees(
    bool all, std::optional<std::string> const& repo, std::optional<std::filesystem::path> const& tool);

// ---- worktree database ----

struct WorktreeDbStats {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> alive;
    std::optional<std::uint64_t> dead;
    std::optional<std::string> db_size;
    std::optional<std::uint64_t> db_size_bytes;
    [[nodiscard]] bool has_field() const { return total || alive || dead || db_size || db_size_bytes; }
};

struct WorktreeDbRebuildCounts {
    std::optional<std::uint64_t> discovered;
    std::optional<std::uint64_t> registered;
    std::optional<std::uint64_t> already_tracked;
};

inline constexpr std::string_view worktree_db_unsupported_text
    = "This Pelmor CLI does not include Dovu-style `worktree db` (npm 11.x product CLI). The panel is unavailable on "
      "this binary.";

[[nodiscard]] bool is_worktree_db_unsupported(std::string_view stderr_text, std::string_view stdout_text);
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_key_value_line(std::string_view line);
[[nodiscard]] std::optional<std::uint64_t> first_unsigned_number(std::string_view text);
void apply_worktree_db_stat(WorktreeDbStats& stats, std::string_view key, std::string_view value);
[[nodiscard]] std::optional<std::pair<WorktreeDbStats, std::string>> read_worktree_db_stats(std::string_view stdout_text);
[[nodiscard]] WorktreeDbRebuildCounts read_worktree_db_rebuild_counts(std::string_view stdout_text);
[[nodiscard]] std::optional<std::string> find_worktree_db_path(
    std::string_view stdout_text, std::filesystem::path const& home);
[[nodiscard]] std::optional<std::string> format_worktree_db_summary(WorktreeDbStats const& stats);
[[nodiscard]] nlohmann::ordered_json worktree_db_stats_to_json(WorktreeDbStats const& stats);

// The three commands' results as JSON.
[[nodiscard]] nlohmann::ordered_json worktree_db_path_result(
    std::optional<std::filesystem::path> const& tool, std::filesystem::path const& home);
[[nodiscard]] nlohmann::ordered_json worktree_db_stats_result(std::optional<std::filesystem::path> const& tool);
[[nodiscard]] nlohmann::ordered_json worktree_db_rebuild_result(std::optional<std::filesystem::path> const& tool);

// The lines of a tool's output: CR LF and a trailing CR folded, no extra last empty line.
[[nodiscard]] std::vector<std::string_view> cli_output_lines(std::string_view text);

} // namespace pelmor
