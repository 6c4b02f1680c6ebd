// The desktop's commands that start and stop the mirror.
#include "command_args.hpp"
#include "mirror/control_commands.hpp"
#include "mirror/host.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmor::commands {

boost::asio::awaitable<Result<nlohmann::ordered_json>> mirror_start(AppHandle& app, command_args::mirror_start)
{
    if (!app.mirror)
        co_return fail("mirror: no mirror host");
    // The same start as the headless one: context attached, a weak hand-set token refused
    // while the tunnel is on.
    auto status = co_await start_mirror_from_app(app);
    if (!status)
        co_return std::unexpected(std::move(status.error()));
    co_return mirror_status_json(*status);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> mirror_stop(AppHandle& app, command_args::mirror_stop)
{
    if (!app.mirror)
        co_return fail("mirror: no mirror host");
    stop_mirror_host(*app.mirror);
    // Lets the server's and the phones' own tasks take the stop before the status is read.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return mirror_status_json(mirror_status_snapshot(*app.mirror));
}

} // namespace pelmor::commands
