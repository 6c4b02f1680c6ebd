/*
 * Keeps a headless process alive on an Asio loop whose only work is one wait for SIGINT or
 * SIGTERM; io.run() returns once that handler stops the loop.
 */
#include "lib.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <spdlog/spdlog.h>

#include <csignal>

namespace pelmor {

namespace asio = boost::asio;

int run(int, char**)
{
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code const& error, int signal_number) {
        if (!error)
            spdlog::info("received signal {}, shutting down", signal_number);
        io.stop();
    });
    spdlog::info("Pelmor GUI {} running headless", PELMOR_GUI_VERSION);
    io.run();
    return 0;
}

} // namespace pelmor
