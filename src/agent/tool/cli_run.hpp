#pragma once

#include "core/result.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One run of the agent tool whose output a reader takes apart (worktrees, worktree database,
// leader, serve help), and the test that tells a tool lacking a sub-command or flag apart from
// one that failed.
namespace pelmor {

struct CliRunOutput {
    std::string stdout_text; // UTF-8 with invalid sequences replaced, trimmed, never cut
    std::string stderr_text;
    bool success { false }; // exit code 0
};

inline constexpr std::string_view cli_not_found_text = "Pelmor CLI not found";

// The agent tool as the settings' manual path and the usual places give it.
[[nodiscard]] std::optional<std::filesystem::path> locate_cli_tool();

// Runs `tool` with `args` (HOME only when the application lacks one, the augmented PATH, no
// proxy variables, input from the null device, both pipes drained). A run still going at the
// limit is ended with its whole group: nobody would read it any more. Errors: "Failed to run
// dovu: <e>", "<timeout_prefix><n>s".
[[nodiscard]] Result<CliRunOutput> run_cli_tool(std::filesystem::path const& tool, std::vector<std::string> const& args,
    std::chrono::seconds limit, std::string_view timeout_prefix = "dovu command timed out after ");

// The same after locating the tool; "Pelmor CLI not found" when there is none.
[[nodiscard]] Result<CliRunOutput> run_cli_worktree_command(
    std::vector<std::string> const& args, std::chrono::seconds limit);

// Whether a failed run's texts say the tool does not know a sub-command, flag or option.
[[nodiscard]] bool is_cli_usage_error(std::string_view first, std::string_view second);

// How a run ended, for an error text: "exit code: <n>" or "signal: <n>".
[[nodiscard]] std::string describe_exit_status(platform::ExitStatus const& status);

// The first `count` characters of `text` (never a split character).
[[nodiscard]] std::string cut_chars(std::string_view text, std::size_t count);

} // namespace pelmor
