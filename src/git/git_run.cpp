/*
 * Builds git children with fixed settings and runs them under a time limit, plus a few small
 * questions asked of git. The probes take their limit from the shared GitLimits, build a command
 * with git_command, pass it to run_git and read the trimmed standard output. run_git reports a
 * failed start or a passed limit as an error, so callers must still check the exit status
 * themselves.
 */
#include "git/git_run.hpp"

#include "git/git_text.hpp"

#include <mutex>

namespace pelmor::git {

namespace {

    // Guards limits_in_force. Readers get a copy, so a later change does not touch a run that
    // already has its limit.
    std::mutex limits_mutex;
    GitLimits limits_in_force;

} // namespace

GitLimits git_limits()
{
    std::lock_guard lock(limits_mutex);
    return limits_in_force;
}

void set_git_limits(GitLimits limits)
{
    std::lock_guard lock(limits_mutex);
    limits_in_force = limits;
}

ChildCommand git_command(std::vector<std::string> arguments)
{
    ChildCommand command;
    command.program = "git";
    command.arguments = std::move(arguments);
    command.augmented_path = false;
    command.set_home = true;
    // A git that wants a password would otherwise wait on a terminal nobody sees.
    command.env.push_back({ "GIT_TERMINAL_PROMPT", "0" });
    // A path from the page is a path, never a pattern: "*" or ":(top)" must not widen a restore.
    command.env.push_back({ "GIT_LITERAL_PATHSPECS", "1" });
    return command;
}

Result<ChildOutput> run_git(ChildCommand const& command, std::chrono::milliseconds limit, std::optional<std::string> stdin_data)
{
    platform::RunOptions options;
    options.time_limit = limit;
    options.stdin_data = std::move(stdin_data);
    auto output = run_child_observed(command, options);
    if (!output)
        return output;
    // Whole seconds are cut, not rounded: a limit of 1500 ms reads "1s".
    if (output->end == platform::RunEnd::timed_out)
        return fail(Errc::timeout,
            "git timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
    return output;
}

Result<void> ensure_git_work_tree(std::string const& folder)
{
    auto limit = git_limits().probe;
    // Asked first, so that a missing git is not reported as a missing repository. Each of the two
    // children gets the full probe limit.
    auto version = run_git(git_command({ "--version" }), limit);
    if (!version || !version->status.success())
        return fail(Errc::unsupported, "git not available");
    auto inside = run_git(git_command({ "-C", folder, "rev-parse", "--is-inside-work-tree" }), limit);
    // The exit status alone is not enough: inside a .git folder git succeeds but prints "false".
    if (!inside || !inside->status.success() || git_trimmed_text(inside->stdout_bytes) != "true")
        return fail(Errc::not_found, "not a git repository");
    return {};
}

std::optional<std::string> git_current_branch(std::string const& folder)
{
    auto out = run_git(git_command({ "-C", folder, "rev-parse", "--abbrev-ref", "HEAD" }), git_limits().probe);
    if (!out || !out->status.success())
        return std::nullopt;
    auto branch = git_trimmed_text(out->stdout_bytes);
    // A detached head makes git print the word "HEAD" instead of a branch name.
    if (branch.empty() || branch == "HEAD")
        return std::nullopt;
    return branch;
}

std::optional<std::string> git_remote_url(std::string const& folder, std::string const& remote)
{
    auto out = run_git(git_command({ "-C", folder, "remote", "get-url", remote }), git_limits().probe);
    if (!out || !out->status.success())
        return std::nullopt;
    auto url = git_trimmed_text(out->stdout_bytes);
    if (url.empty())
        return std::nullopt;
    return url;
}

} // namespace pelmor::git
