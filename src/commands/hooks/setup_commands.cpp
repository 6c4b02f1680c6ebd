// The team-managed configuration, previewed and installed through the agent tool's `setup`.
// Everything the tool prints is masked before it reaches the page; an install that went
// through is followed by a soft respawn of the live agent.
#include "agent/extensions/setup_result.hpp"
#include "command_args.hpp"
#include "core/executors.hpp"
#include "session_manager/control.hpp"

namespace pelmor::commands {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

namespace {

    constexpr std::chrono::seconds setup_limit { 60 };

} // namespace

asio::awaitable<Result<json>> setup_preview(AppHandle&, command_args::setup_preview)
{
    auto done = co_await run_blocking(
        [] { return setup_preview_result(run_agent_cli_with_timeout({ "setup", "--json" }, setup_limit)); });
    if (!done)
        co_return fail(done.error().message);
    co_return std::move(*done);
}

asio::awaitable<Result<json>> setup_install(AppHandle& app, command_args::setup_install)
{
    bool applied = false;
    auto done = co_await run_blocking(
        [&] { return setup_install_result(run_agent_cli_with_timeout({ "setup" }, setup_limit), applied); });
    if (!done)
        co_return fail(done.error().message);
    if (applied)
        if (ManagerHandle manager = app.session_manager)
            co_await soft_respawn_live_agent(manager, "managed_setup");
    co_return std::move(*done);
}

} // namespace pelmor::commands
