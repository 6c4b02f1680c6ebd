/*
 * Lists, adds, removes and prunes git worktrees and pushes the current branch, by running git as a
 * child process and turning its output into JSON replies. Each command checks its project folder
 * before it runs git on the worktrees or the remote, and reads a fresh listing when it needs one,
 * as nothing is kept between calls. Listing and pushing report a failed project check inside the
 * reply, with "available" false; adding, removing and pruning return it as an error. Throughout,
 * git failing to run is kept apart from git running and exiting with a failure.
 */
#include "git/worktrees.hpp"

#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/secrets/redact.hpp"
#include "fs_browser/path_text.hpp"
#include "git/git_run.hpp"
#include "git/git_text.hpp"
#include "platform/path_rules.hpp"

#include <algorithm>
#include <system_error>

namespace pelmor::git {

namespace {

    // The error_code form does not throw on a file system error: a missing or unreadable path
    // simply counts as no folder.
    bool wt_is_folder(std::string const& path)
    {
        std::error_code error;
        return std::filesystem::is_directory(path, error);
    }

    std::string wt_slashes(std::string text)
    {
        if (platform::path_rules().backslash_separates)
            std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    }

    // The first 400 characters of git's complaint: standard error, else standard output.
    std::string wt_refusal(ChildOutput const& out, std::string fallback)
    {
        auto text = git_trimmed_text(out.stderr_bytes);
        if (text.empty())
            text = git_trimmed_text(out.stdout_bytes);
        // The cut counts characters, not bytes, so it cannot split a UTF-8 sequence. The fallback
        // is used only when both streams are blank.
        return text.empty() ? fallback : git_first_chars(text, 400);
    }

    // The project's root for the worktree commands, checked as each of them begins.
    Result<std::string> wt_root(std::string const& project)
    {
        // The normalised text is what gets returned, so callers should go on with it and not with
        // the project text they were given.
        auto root = normalize_input_path(project);
        if (root.empty())
            return fail(Errc::invalid_argument, "empty path");
        if (!wt_is_folder(root))
            return fail(Errc::invalid_argument, "project not a directory");
        if (auto ready = ensure_git_work_tree(root); !ready)
            return std::unexpected(ready.error());
        return root;
    }

    // Gives the parsed worktrees, or an error both when git could not be run and when it exited
    // with a failure. In the second case the message is git's own complaint, cut to 200
    // characters.
    Result<std::vector<GitWorktreeEntry>> wt_listing(std::string const& root)
    {
        auto out = run_git(git_command({ "-C", root, "worktree", "list", "--porcelain" }), git_limits().read);
        if (!out)
            return std::unexpected(out.error());
        if (!out->status.success()) {
            auto text = git_trimmed_text(out->stderr_bytes);
            return fail(text.empty() ? "git worktree list failed" : git_first_chars(text, 200));
        }
        return parse_worktree_porcelain(utf8_lossy(out->stdout_bytes));
    }

} // namespace

// This is the folder above the "worktrees" folder that worktree_path_for_layout uses for the cli
// layout; the two must stay in step.
std::string cli_dovu_home_text()
{
    return normalize_input_path(wt_slashes(path_text(user_home_dir() / ".dovu")));
}

Result<ojson> list_worktrees(std::string const& project)
{
    ojson out;
    // Building each reply here gives refusals the same four keys as a success, the cli home
    // included.
    auto reply = [&](bool available, ojson worktrees, ojson reason) {
        out["available"] = available;
        out["worktrees"] = std::move(worktrees);
        out["reason"] = std::move(reason);
        out["cliDovuHome"] = cli_dovu_home_text();
        return out;
    };
    // The checks of wt_root are repeated here because a refusal must become a reply, while wt_root
    // would return it as an error.
    auto root = normalize_input_path(project);
    if (root.empty())
        return reply(false, ojson::array(), "empty path");
    if (!wt_is_folder(root))
        return reply(false, ojson::array(), "project not a directory");
    if (auto ready = ensure_git_work_tree(root); !ready)
        return reply(false, ojson::array(), ready.error().message);
    auto listed = run_git(git_command({ "-C", root, "worktree", "list", "--porcelain" }), git_limits().read);
    if (!listed)
        return std::unexpected(listed.error());
    if (!listed->status.success()) {
        auto text = git_trimmed_text(listed->stderr_bytes);
        return reply(false, ojson::array(), text.empty() ? "git worktree list failed" : git_first_chars(text, 200));
    }
    // Starts as an array so that an empty listing is sent as [] and not as null.
    ojson worktrees = ojson::array();
    for (auto const& entry : parse_worktree_porcelain(utf8_lossy(listed->stdout_bytes)))
        worktrees.push_back(to_json(entry));
    return reply(true, std::move(worktrees), nullptr);
}

// Works out where a new worktree goes without creating it. With main path "/w/app" and name "fix",
// the sibling layout gives "/w/app-fix" and the other gives ".dovu/worktrees/app/fix" under the
// user's home.
Result<std::string> worktree_path_for_layout(bool sibling, std::string const& main_path, std::string const& name)
{
    auto main_n = normalize_input_path(main_path);
    if (main_n.empty())
        return fail(Errc::invalid_argument, "empty main worktree path");
    auto valid = validate_worktree_name(name);
    if (!valid)
        return fail(Errc::invalid_argument, valid.error());
    std::filesystem::path main(main_n);
    auto repo = file_name_text(main);
    // The three bytes are U+FFFD, the character that stands in for undecodable bytes. A folder
    // named with it would not carry the repository's real name.
    if (repo.empty() || repo.find("\xEF\xBF\xBD") != std::string::npos)
        return fail(Errc::invalid_argument, "cannot derive repo folder name");
    std::filesystem::path candidate;
    if (sibling) {
        // The parent path of "/" is "/" itself, so having a parent path is not enough to have a
        // place for a sibling.
        if (!main.has_parent_path() || main.parent_path() == main)
            return fail(Errc::invalid_argument, "main worktree has no parent directory");
        candidate = main.parent_path() / (repo + "-" + *valid);
    } else {
        candidate = user_home_dir() / ".dovu" / "worktrees" / repo / *valid;
    }
    auto text = normalize_input_path(wt_slashes(path_text(candidate)));
    if (text.empty() || text == main_n)
        return fail(Errc::invalid_argument, "resolved worktree path is invalid");
    return text;
}

// Names, start point and target path are all checked before the first change on disk, so a refusal
// up to there leaves nothing behind.
Result<ojson> add_worktree(std::string const& project, std::string const& name_in,
    std::optional<std::string> const& start_in, std::optional<std::string> const& layout_in)
{
    auto root = PELMOR_TRY(wt_root(project));
    auto name = validate_worktree_name(name_in);
    if (!name)
        return fail(Errc::invalid_argument, name.error());
    // Two layers: the outer one fails when the ref is refused, the inner one is empty when none
    // was given. Hence *start below asks whether there is a ref and **start is its text.
    auto start = validate_branch_ref(start_in ? std::optional<std::string_view>(*start_in) : std::nullopt);
    if (!start)
        return fail(Errc::invalid_argument, start.error());
    auto layout = parse_worktree_layout(layout_in ? std::optional<std::string_view>(*layout_in) : std::nullopt);
    auto entries = PELMOR_TRY(wt_listing(root));
    // Git lists the main worktree first, so the first entry's path is the base for the new one,
    // even when the project is itself a linked worktree.
    if (entries.empty() || entries.front().path.empty())
        return fail("could not resolve main worktree path");
    auto path = PELMOR_TRY(worktree_path_for_layout(layout == WorktreeLayout::sibling, entries.front().path, *name));
    std::error_code error;
    // symlink_status does not follow links, so a dangling link also counts as taken. So does a
    // path whose state cannot be read, as only not_found lets the command go on.
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found)
        return fail("path already exists: " + path);
    // A worktree can stay registered after its folder is gone, which the test on disk does not
    // notice.
    for (auto const& entry : entries)
        if (same_path(entry.path, path))
            return fail("worktree already registered: " + path);
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        // The error is tested and not the return value, which is false when the folder already
        // exists. The call clears whatever symlink_status left in the error.
        std::filesystem::create_directories(parent, error);
        if (error)
            return fail("could not create worktree parent " + path_text(parent) + ": " + error.message());
    }
    // The new branch takes the worktree's name, as in "worktree add -b fix /w/app-fix main". The
    // start point must come after the path; without one, git starts from HEAD.
    std::vector<std::string> arguments { "-C", root, "worktree", "add", "-b", *name, path };
    if (*start)
        arguments.push_back(**start);
    auto made = run_git(git_command(std::move(arguments)), git_limits().write);
    if (!made)
        return std::unexpected(made.error());
    if (!made->status.success())
        return fail(wt_refusal(*made, "git worktree add failed"));
    std::optional<std::string> branch;
    // The worktree exists by now, so a failed listing is no error: the reply then names the branch
    // after the worktree.
    if (auto listed = run_git(git_command({ "-C", root, "worktree", "list", "--porcelain" }), git_limits().read);
        listed && listed->status.success()) {
        for (auto const& entry : parse_worktree_porcelain(utf8_lossy(listed->stdout_bytes)))
            if (same_path(entry.path, path)) {
                branch = entry.branch;
                break;
            }
    }
    ojson out;
    out["path"] = path;
    out["name"] = *name;
    out["startPoint"] = *start ? ojson(**start) : ojson(nullptr);
    out["branch"] = branch ? *branch : *name;
    return out;
}

// Removes a worktree only if git has it registered. The caller's path serves to find the entry;
// git is given the path from its own listing.
Result<ojson> remove_worktree(std::string const& project, std::string const& worktree_path, bool force)
{
    auto root = PELMOR_TRY(wt_root(project));
    auto target = normalize_input_path(worktree_path);
    if (target.empty())
        return fail(Errc::invalid_argument, "empty worktree path");
    if (target.front() == '-')
        return fail(Errc::invalid_argument, "invalid worktree path");
    auto entries = PELMOR_TRY(wt_listing(root));
    if (entries.empty())
        return fail("no worktrees found");
    // If no entry is marked as main, the first one is treated as such, so there is always one that
    // may not be removed.
    auto main = std::find_if(entries.begin(), entries.end(), [](auto const& e) { return e.is_main; });
    if (main == entries.end())
        main = entries.begin();
    // Tested before the lookup below, which would find the main worktree as a registered one and
    // hand it to git.
    if (same_path(main->path, target))
        return fail(Errc::invalid_argument, "refusing to remove the main worktree");
    auto found = std::find_if(entries.begin(), entries.end(), [&](auto const& e) { return same_path(e.path, target); });
    if (found == entries.end())
        return fail(Errc::not_found, "worktree not registered for this repository");
    std::vector<std::string> arguments { "-C", root, "worktree", "remove" };
    if (force)
        arguments.push_back("--force");
    arguments.push_back(found->path);
    auto removed = run_git(git_command(std::move(arguments)), git_limits().write);
    if (!removed)
        return std::unexpected(removed.error());
    if (!removed->status.success())
        return fail(wt_refusal(*removed, "git worktree remove failed"));
    ojson out;
    out["path"] = found->path;
    out["forced"] = force;
    return out;
}

// Prunes stale worktree records, or with dry_run only reports them. Force does not reach git as a
// flag; it acts through the expiry chosen below.
Result<ojson> gc_worktrees(std::string const& project, bool dry_run, bool force, std::optional<std::string> const& max_age_in)
{
    auto root = PELMOR_TRY(wt_root(project));
    auto max_age = validate_max_age(max_age_in ? std::optional<std::string_view>(*max_age_in) : std::nullopt);
    if (!max_age)
        return fail(Errc::invalid_argument, max_age.error());
    // Read before the prune, since afterwards the pruned entries are no longer listed. A listing
    // that exits with a failure leaves this empty and the prune still runs.
    std::vector<std::string> prunable;
    auto listed = run_git(git_command({ "-C", root, "worktree", "list", "--porcelain" }), git_limits().read);
    if (!listed)
        return std::unexpected(listed.error());
    if (listed->status.success())
        prunable = prunable_worktree_paths(parse_worktree_porcelain(utf8_lossy(listed->stdout_bytes)));
    if (root.front() == '-')
        return fail(Errc::invalid_argument, "invalid project path");
    // A given age wins over force; force alone means "now". With neither, no --expire is passed
    // and git applies its own default.
    std::optional<std::string> expire = *max_age;
    if (!expire && force)
        expire = "now";
    // Without -v a real prune would not report its removals, and the count below is taken from
    // that report.
    std::vector<std::string> arguments { "-C", root, "worktree", "prune", "-v" };
    if (dry_run)
        arguments.push_back("--dry-run");
    if (expire) {
        arguments.push_back("--expire");
        arguments.push_back(*expire);
    }
    auto pruned = run_git(git_command(std::move(arguments)), git_limits().write);
    if (!pruned)
        return std::unexpected(pruned.error());
    if (!pruned->status.success())
        return fail(wt_refusal(*pruned, "git worktree prune failed"));
    // Both streams are joined so that removals are counted whichever one they appear on. The line
    // break keeps the last line of one from running into the first of the other.
    auto combined = git_trimmed_text(pruned->stdout_bytes);
    auto err = git_trimmed_text(pruned->stderr_bytes);
    if (!err.empty())
        combined += (combined.empty() ? "" : "\n") + err;
    auto count = count_pruned_lines(combined);
    // When no line tells of a removal, the number of entries listed as prunable beforehand is
    // reported instead.
    if (count == 0)
        count = prunable.size();
    ojson out;
    out["dryRun"] = dry_run;
    out["forced"] = force;
    out["maxAge"] = expire ? ojson(*expire) : ojson(nullptr);
    // Only the reply's copy is cut; the count above was taken from the whole text.
    out["output"] = git_first_chars(combined, 4000);
    out["prunable"] = prunable;
    out["prunedCount"] = count;
    return out;
}

std::string url_without_credentials(std::string const& url)
{
    auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    auto authority = scheme + 3;
    auto end = url.find_first_of("/?#", authority);
    auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < authority)
        return url;
    return url.substr(0, authority) + url.substr(at + 1);
}

// Redaction has to come before the cut: a secret split at the limit might no longer be recognised.
// Clipped text has 4000 characters plus the ellipsis.
std::string redact_and_clip_output(std::string_view bytes)
{
    auto redacted = redact_secrets_in_text(utf8_lossy(bytes));
    auto trimmed = std::string(trim_unicode_space(redacted));
    if (char_count(trimmed) > 4000)
        return git_first_chars(trimmed, 4000) + "…";
    return trimmed;
}

// In the reply, "available" false means the push was not tried, while "available" true with "ok"
// false means git ran and refused it.
Result<ojson> push_branch(std::string const& project)
{
    ojson out;
    auto reply = [&](bool available, bool ok, std::optional<std::string> const& branch,
                     std::optional<std::string> const& remote, std::string stdout_text, std::string stderr_text,
                     ojson reason) {
        out["available"] = available;
        out["ok"] = ok;
        out["branch"] = branch ? ojson(*branch) : ojson(nullptr);
        out["remote"] = remote ? ojson(*remote) : ojson(nullptr);
        out["stdout"] = std::move(stdout_text);
        out["stderr"] = std::move(stderr_text);
        out["reason"] = std::move(reason);
        return out;
    };
    auto root = normalize_input_path(project);
    if (root.empty())
        return reply(false, false, std::nullopt, std::nullopt, "", "", "empty path");
    if (!wt_is_folder(root))
        return reply(false, false, std::nullopt, std::nullopt, "", "", "project not a directory");
    if (auto ready = ensure_git_work_tree(root); !ready)
        return reply(false, false, std::nullopt, std::nullopt, "", "", ready.error().message);
    // The branch is only shown in the reply; the push itself names HEAD.
    auto branch = git_current_branch(root);
    auto remote = git_remote_url(root, "origin");
    if (!remote)
        return reply(false, false, branch, std::nullopt, "", "", "no origin remote");
    // The URL goes back to the caller, so its user part is removed. Git is given the name "origin"
    // and looks up the full URL itself.
    auto shown_remote = url_without_credentials(*remote);
    if (root.front() == '-')
        return fail(Errc::invalid_argument, "invalid project path");
    auto command = git_command({ "-C", root, "push", "-u", "origin", "HEAD" });
    command.augmented_path = true;
    command.working_folder = root;
    auto pushed = run_git(command, git_limits().write);
    if (!pushed)
        return std::unexpected(pushed.error());
    auto stdout_text = redact_and_clip_output(pushed->stdout_bytes);
    auto stderr_text = redact_and_clip_output(pushed->stderr_bytes);
    if (pushed->status.success())
        return reply(true, true, branch, shown_remote, stdout_text, stderr_text, nullptr);
    // Taken from the redacted texts and not from the raw bytes, so the reason shows nothing that
    // redaction removed.
    std::string reason = !stderr_text.empty() ? git_first_chars(stderr_text, 400)
        : !stdout_text.empty()                ? git_first_chars(stdout_text, 400)
                                              : "git push failed";
    return reply(true, false, branch, shown_remote, stdout_text, stderr_text, reason);
}

} // namespace pelmor::git
