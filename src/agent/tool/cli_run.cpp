/*
 * Finds the command-line tool, runs it as a child process under a time limit, and turns its output
 * and exit status into text. The worktree variant chains lookup and run, so a missing tool is
 * reported before a child starts. The remaining helpers work only on their arguments.
 */
#include "agent/tool/cli_run.hpp"

#include "agent/locate/cli_probe.hpp"
#include "agent/tool/child_run.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/settings/settings.hpp"

namespace pelmor {

std::optional<std::filesystem::path> locate_cli_tool()
{
    // Settings are loaded again on each call, so a changed manual path counts from the next
    // lookup.
    return located_cli_path(locate_cli_binary(load_app_settings().manual_cli_path));
}

Result<CliRunOutput> run_cli_tool(std::filesystem::path const& tool, std::vector<std::string> const& args,
    std::chrono::seconds limit, std::string_view timeout_prefix)
{
    ChildRunRequest request;
    request.program = tool.string();
    request.arguments = args;
    request.set_home = true;
    auto run = run_child_to_completion(request, limit);
    if (!run) {
        // Only a timeout gets the caller's prefix: a limit of 90 seconds yields the prefix
        // followed by "90s".
        if (run.error().code == Errc::timeout)
            return fail(Errc::timeout, std::string(timeout_prefix) + std::to_string(limit.count()) + "s");
        return fail(run.error().code, "Failed to run dovu: " + run.error().message);
    }
    // A child that ran but failed is still a value here, so callers must check the success flag.
    return CliRunOutput {
        std::string(trim_unicode_space(utf8_lossy(run->stdout_bytes))),
        std::string(trim_unicode_space(utf8_lossy(run->stderr_bytes))),
        run->status.success(),
    };
}

Result<CliRunOutput> run_cli_worktree_command(std::vector<std::string> const& args, std::chrono::seconds limit)
{
    auto tool = locate_cli_tool();
    if (!tool)
        return fail(Errc::not_found, std::string(cli_not_found_text));
    return run_cli_tool(*tool, args, limit);
}

bool is_cli_usage_error(std::string_view first, std::string_view second)
{
    auto text = ascii_lower(std::string(first) + "\n" + std::string(second));
    // Phrases must be lower case, because the searched text is.
    auto has = [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; };
    if (has("unexpected argument") || has("unknown flag") || has("unrecognized option"))
        return true;
    // "not found" alone is too broad; it counts only when "--json" also appears in either text.
    if (has("--json"))
        return has("not found") || has("unknown") || has("unexpected");
    return false;
}

std::string describe_exit_status(platform::ExitStatus const& status)
{
    // The signal wins: with signal 9 the code is ignored and the text is "signal: 9".
    if (status.signal != 0)
        return "signal: " + std::to_string(status.signal);
    return "exit code: " + std::to_string(status.code);
}

std::string cut_chars(std::string_view text, std::size_t count)
{
    return std::string(first_chars(text, count));
}

} // namespace pelmor
