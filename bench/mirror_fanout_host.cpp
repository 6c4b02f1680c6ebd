// The mirror's side of bench/mirror_fanout_bench.mjs: a real mirror server on loopback whose
// phones hear session events emitted the way the application emits them. Commands come one
// per line on standard input, answers go one per line to standard output:
//   flood N        emits N stream events as fast as it can          -> "done"
//   rate N PERSEC  emits N stream events paced at PERSEC per second -> "done"
//   rss            the resident set size in KiB                     -> "<kib>"
//   clients        the connected phones                             -> "<n>"
//   quit
// Each event's payload holds its sequence number and the monotonic clock in nanoseconds at
// its emission (the same clock as Node's process.hrtime), so a client can work out latency.
// Events are emitted from a task on the run time's pool, as the application's session tasks
// emit a reply's chunks.
#include "core/events.hpp"
#include "core/executors.hpp"
#include "mirror/host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <time.h>

namespace {

using namespace pelmor;

std::int64_t monotonic_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A streamed chunk as long as a typical one of a reply (about 120 bytes of text).
void emit_one(std::uint64_t seq)
{
    static std::string const text(120, 'x');
    nlohmann::json payload { { "done", false }, { "kind", "assistant" }, { "messageId", "bench-message" },
        { "sessionId", "bench-session" }, { "seq", seq }, { "t", monotonic_ns() }, { "text", text } };
    emit("session://stream", payload);
}

boost::asio::awaitable<void> flood(std::uint64_t n)
{
    for (std::uint64_t i = 0; i < n; ++i)
        emit_one(i);
    co_return;
}

boost::asio::awaitable<void> paced(std::uint64_t n, double per_second)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto const start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
        timer.expires_at(start + std::chrono::nanoseconds(std::int64_t(double(i) * 1e9 / per_second)));
        co_await timer.async_wait(boost::asio::use_awaitable);
        emit_one(i);
    }
}

// Runs an emitting task on a strand of the pool, as a session's task runs, until it ends.
void on_pool(boost::asio::awaitable<void> task)
{
    boost::asio::co_spawn(boost::asio::make_strand(runtime_executor()), std::move(task), boost::asio::use_future).get();
}

} // namespace

int main()
{
    MirrorConfig config;
    config.no_tunnel = true;
    config.max_clients = 16;
    auto host = std::make_shared<MirrorHost>(config);
    auto started = boost::asio::co_spawn(runtime_executor(), start_mirror_host(host), boost::asio::use_future).get();
    if (!started) {
        std::cerr << "mirror start failed: " << started.error().message << "\n";
        return 1;
    }
    std::cout << *started->local_port << " " << *started->token << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "flood") {
            std::uint64_t n = 0;
            words >> n;
            on_pool(flood(n));
            std::cout << "done" << std::endl;
        } else if (command == "rate") {
            std::uint64_t n = 0;
            double per_second = 1;
            words >> n >> per_second;
            on_pool(paced(n, per_second));
            std::cout << "done" << std::endl;
        } else if (command == "rss") {
            std::cout << rss_kib() << std::endl;
        } else if (command == "clients") {
            std::cout << host->hub().clients.load() << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    stop_mirror_host(*host);
    return 0;
}
