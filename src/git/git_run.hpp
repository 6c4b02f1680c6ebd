#pragma once

#include "core/result.hpp"
#include "foundation/child_run/child_run.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Running git for a project: the child with the application's fixed settings, the check that
// git runs and a folder lies inside a work tree, and the time limits every git child runs under
// (the run ends the child's whole process group at its limit).
namespace pelmor::git {

struct GitLimits {
    std::chrono::milliseconds probe { std::chrono::seconds(30) }; // --version, rev-parse
    std::chrono::milliseconds read { std::chrono::minutes(5) }; // status, diff, show, listing
    std::chrono::milliseconds write { std::chrono::minutes(10) }; // checkout, worktree add/remove, prune, push
};

// The limits in force (tests shorten them).
[[nodiscard]] GitLimits git_limits();
void set_git_limits(GitLimits limits);

// A git child: the program found on the application's PATH, HOME supplied when the
// application has none, no terminal prompt for credentials. Callers add "-C", the folder.
[[nodiscard]] ChildCommand git_command(std::vector<std::string> arguments = {});

// Runs a git child to its end or its limit. Errors: the system's text when git cannot start;
// "git timed out after <n>s" (Errc::timeout) when the limit passed.
[[nodiscard]] Result<ChildOutput> run_git(ChildCommand const& command, std::chrono::milliseconds limit,
    std::optional<std::string> stdin_data = std::nullopt);

// Success, or "git not available" / "not a git repository".
[[nodiscard]] Result<void> ensure_git_work_tree(std::string const& folder);

// The current branch of a repository folder; none when detached, unknown or git fails.
[[nodiscard]] std::optional<std::string> git_current_branch(std::string const& folder);
// The URL of a remote; none when missing.
[[nodiscard]] std::optional<std::string> git_remote_url(std::string const& folder, std::string const& remote);

} // namespace pelmor::git
