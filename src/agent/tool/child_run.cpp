#include "agent/tool/child_run.hpp"

#include "agent/config/providers.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/child_env/child_path.hpp"
#include "foundation/child_env/command_env.hpp"
#include "foundation/child_env/proxy_apply.hpp"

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

} // namespace pelmor
