#pragma once

#include "agent/acp/agent_events.hpp"
#include "agent/acp/client.hpp"
#include "agent/acp/wait_list.hpp"
#include "platform/async_pipe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelmor::acp::test {

// An I/O loop on its own thread for one test.
class IoThread {
public:
    IoThread();
    ~IoThread();
    boost::asio::io_context& io() { return m_io; }
    boost::asio::any_io_executor executor() { return m_io.get_executor(); }

    // Runs an awaitable on the loop and waits for its value (at most 30 s).
    template<typename T>
    T run(boost::asio::awaitable<T> work)
    {
        auto future = boost::asio::co_spawn(m_io, std::move(work), boost::asio::use_future);
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("awaitable did not finish in 30 s");
        return future.get();
    }

    // Starts an awaitable on the loop and hands back its future.
    template<typename T>
    std::future<T> start(boost::asio::awaitable<T> work)
    {
        return boost::asio::co_spawn(m_io, std::move(work), boost::asio::use_future);
    }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};

// A hand-made fake clock: now() is set by the test; sleep() parks until advance() has moved
// the fake time past its deadline. Nothing waits on real time.
class FakeClock {
public:
    AgentClock clock();
    void advance(std::chrono::steady_clock::duration by);
    SteadyTime now() const;
    // Waits (up to 10 s) until `count` sleeps of exactly `delay` have begun in all.
    bool wait_for_sleeps(std::chrono::steady_clock::duration delay, int count);

private:
    struct Shared {
        std::atomic<std::int64_t> now_ns { 1'000'000'000 };
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::int64_t, int> started; // delay in ns -> sleeps begun
        WaitList sleepers;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

// A connection over two pipes with the test as the agent: it writes the agent's lines and
// reads what the client sent.
class PipeAgent {
public:
    explicit PipeAgent(IoThread& io, AcpClientSetup setup = {});
    ~PipeAgent();

    std::shared_ptr<AcpClient> client;
    AgentEventReceiver events;

    // Writes raw bytes as the agent's standard output.
    void write(std::string const& bytes);
    void write_line(nlohmann::json const& message) { write(message.dump() + "\n"); }
    // Closes the agent's standard output (end of stream).
    void close_output();
    // Stops reading the client's lines (the pipe then fills up).
    void close_input();
    // The next line the client wrote, or nullopt after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<nlohmann::json> read_message(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The next event, skipping none, or nullopt after `timeout`.
    std::optional<AgentEventEnvelope> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int m_agent_out = -1; // write end of the client's reader
    int m_agent_in = -1; // read end of the client's writer
    std::string m_pending;
};

// An agent "process" whose stop is counted instead of killing anything.
struct CountedProcess {
    explicit CountedProcess(IoThread& io);

    std::shared_ptr<std::atomic<int>> kills = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<AcpClient> client;
    AgentEventReceiver events;
};

// Open pipes and sockets of this process: what a connection or a child's plumbing would leak.
// Files and event descriptors that the run time or the logger open once are left out.
[[nodiscard]] int open_channel_descriptor_count();

// The envelope's event when it is of type T, else null.
template<typename T>
T const* as(std::optional<AgentEventEnvelope> const& envelope)
{
    return envelope ? std::get_if<T>(&envelope->event) : nullptr;
}

} // namespace pelmor::acp::test
