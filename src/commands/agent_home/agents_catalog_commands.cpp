// The agents the agent tool can use: the built-in ones and the agent files of the bundled,
// user and project folders, one entry per name.
#include "agent/config/custom_agents.hpp"
#include "command_args.hpp"
#include "core/executors.hpp"

namespace pelmor::commands {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

asio::awaitable<Result<json>> agents_catalog(AppHandle&, command_args::agents_catalog args)
{
    auto listed = co_await run_blocking([project = std::move(args.project_path)] {
        return agents_catalog_listing(project ? std::optional<std::string_view>(*project) : std::nullopt);
    });
    if (!listed)
        co_return fail(listed.error().message);
    co_return std::move(*listed);
}

} // namespace pelmor::commands
