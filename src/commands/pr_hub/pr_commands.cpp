// The pull requests of a project's repository through the code host's command-line tool. Each
// runs its children on the blocking pool.
#include "command_args.hpp"
#include "core/executors.hpp"
#include "pr_hub/pr_hub.hpp"

namespace pelmor::commands {

boost::asio::awaitable<Result<nlohmann::ordered_json>> git_pr_list(AppHandle&, command_args::git_pr_list args)
{
    co_return co_await run_blocking([project = args.project_path, limit = args.limit, state = args.state] {
        return pr_hub::pr_list(project, limit, state);
    });
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> git_pr_view(AppHandle&, command_args::git_pr_view args)
{
    co_return co_await run_blocking(
        [project = args.project_path, number = args.number] { return pr_hub::pr_view(project, number); });
}

} // namespace pelmor::commands
