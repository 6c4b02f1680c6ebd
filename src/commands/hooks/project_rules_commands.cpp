// The project's instruction files for coding agents: the list the rules dialog shows, and the
// AGENTS.md a project gets from the template.
#include "agent/config/project_rules.hpp"
#include "command_args.hpp"
#include "core/executors.hpp"

namespace pelmor::commands {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

asio::awaitable<Result<json>> project_rules_list(AppHandle&, command_args::project_rules_list args)
{
    auto listed = co_await run_blocking([path = std::move(args.project_path)] { return list_project_rules(path); });
    if (!listed)
        co_return fail(listed.error().message);
    co_return std::move(*listed);
}

asio::awaitable<Result<json>> project_rules_ensure_template(AppHandle&, command_args::project_rules_ensure_template args)
{
    auto made = co_await run_blocking([path = std::move(args.project_path)] { return ensure_agents_template(path); });
    if (!made)
        co_return fail(made.error().message);
    co_return std::move(*made);
}

} // namespace pelmor::commands
