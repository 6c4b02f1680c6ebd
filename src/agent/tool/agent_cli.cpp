#include "agent/tool/agent_cli.hpp"

#include "foundation/app_paths/app_paths.hpp"
#include "agent/tool/cli_probe.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/child_env/command_env.hpp"
#include "platform/tool_folders.hpp"
#include "foundation/child_env/child_path.hpp"
#include "agent/config/providers.hpp"
#include "foundation/child_env/proxy_apply.hpp"
#include "foundation/settings/settings.hpp"

namespace pelmor {

namespace fs = std::filesystem;

platform::SpawnRequest child_run_command(ChildRunRequest const& request)
{
    platform::SpawnRequest command { .program = request.program, .args = request.arguments };
    command.working_dir = request.working_folder;
    if (request.set_home)
        command_set_home_env(command);
    if (request.agent_home) {
        command.env.push_back({ "PELMOR_HOME", *request.agent_home });
    } else if (request.agent_home_mode) {
        auto home = agent_home_dir(*request.agent_home_mode);
        std::error_code ignored;
        fs::create_directories(home, ignored);
        command.env.push_back({ "PELMOR_HOME", home.string() });
        if (*request.agent_home_mode != "shared")
            apply_provider_route();
    }
    if (auto path = augmented_child_path())
        command.env.push_back({ "PATH", *path });
    if (request.proxy)
        set_child_proxy_env(command);
    return command;
}

Result<platform::RunOutput> run_child_to_completion(ChildRunRequest const& request, std::chrono::seconds limit)
{
    return platform::run_to_completion(child_run_command(request), { .time_limit = limit });
}

std::optional<fs::path> locate_agent_cli()
{
    return located_cli_path(locate_cli_binary(load_app_settings().manual_cli_path));
}

Result<AgentCliOutput> run_agent_cli_with_timeout(std::vector<std::string> const& args, std::chrono::seconds limit)
{
    auto program = locate_agent_cli();
    if (!program)
        return fail(Errc::not_found, "Pelmor CLI not found");
    auto run = run_child_to_completion({ .program = program->string(), .arguments = args }, limit);
    if (!run) {
        if (run.error().code == Errc::timeout)
            return fail(Errc::timeout, "dovu command timed out after " + std::to_string(limit.count()) + "s");
        return fail(run.error().code, "Failed to run dovu: " + run.error().message);
    }
    return AgentCliOutput {
        std::string(trim_unicode_space(utf8_lossy(run->stdout_bytes))),
        std::string(trim_unicode_space(utf8_lossy(run->stderr_bytes))),
        run->status.success(),
    };
}

} // namespace pelmor
