/*
 * Lets tests drive an ACP client from the agent's side without starting an agent. IoThread runs
 * the client's coroutines in the background, while the test thread writes and reads raw lines over
 * two pipes and receives the client's events from a channel. FakeClock replaces real sleeping: a
 * test waits until a sleep has begun and then advances the time. CountedProcess covers the case
 * where only calls to kill matter.
 */
#include "support/acp_harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace pelmor::acp::test {

IoThread::IoThread()
    : m_guard(m_io.get_executor())
    , m_thread([this] { m_io.run(); })
{
}

IoThread::~IoThread()
{
    // Stopping also abandons coroutines that are still waiting, so the join can't hang on them. It
    // must not run on the I/O thread itself, which would then join itself.
    m_guard.reset();
    m_io.stop();
    m_thread.join();
}

AgentClock FakeClock::clock()
{
    // The closures hold this copy instead of the FakeClock object, so they don't depend on its
    // lifetime.
    auto shared = m_shared;
    auto now = [shared] { return SteadyTime(std::chrono::nanoseconds(shared->now_ns.load())); };
    // The sleep is a coroutine that reads its captures from the closure, so the returned
    // AgentClock must outlive a running sleep.
    return AgentClock {
        now,
        [shared, now](std::chrono::steady_clock::duration delay) -> asio::awaitable<void> {
            // Fixed before the sleep is counted. Otherwise a test could see the count and advance
            // first, and the deadline would land one delay too late.
            auto deadline = now() + delay;
            {
                std::lock_guard lock(shared->mutex);
                ++shared->started[std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()];
            }
            shared->changed.notify_all();
            // Parked until advance() moves the time past the deadline; the check runs under
            // the list's lock, so an advance cannot slip in between check and park.
            auto passed = [&] { return now() >= deadline; };
            auto executor = co_await asio::this_coro::executor;
            for (;;) {
                // The error arrives as a value and is rethrown below. A wake-up before the
                // deadline just parks again.
                auto [error]
                    = co_await shared->sleepers.async_wait(executor, passed, asio::as_tuple(asio::use_awaitable));
                if (error)
                    throw boost::system::system_error(error);
                if (passed())
                    co_return;
            }
        },
    };
}

void FakeClock::advance(std::chrono::steady_clock::duration by)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    // The time is added inside the update callback, so the change and the sleepers' check can't
    // interleave.
    m_shared->sleepers.update([&] {
        m_shared->now_ns.fetch_add(ns);
        return true;
    });
}

SteadyTime FakeClock::now() const
{
    return SteadyTime(std::chrono::nanoseconds(m_shared->now_ns.load()));
}

// The count runs from the clock's start and is never reduced: after two sleeps of a length, the
// next needs count 3. Gives up with false after 10 real seconds.
bool FakeClock::wait_for_sleeps(std::chrono::steady_clock::duration delay, int count)
{
    auto key = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    std::unique_lock lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_shared->started[key] >= count; });
}

PipeAgent::PipeAgent(IoThread& io, AcpClientSetup setup)
{
    // In each pair, first is the read end and second the write end. The agent keeps one end of
    // each pipe and the client gets the other.
    auto to_client = platform::make_pipe().value();
    auto from_client = platform::make_pipe().value();
    m_agent_out = static_cast<int>(to_client.second);
    m_agent_in = static_cast<int>(from_client.first);
    auto [sender, receiver] = make_event_channel(io.executor());
    events = std::move(receiver);
    client = std::make_shared<AcpClient>(io.executor(), std::move(setup), std::move(sender), std::nullopt,
        AcpClient::Writer(platform::AsyncPipe(io.executor(), from_client.second)));
    spawn_stdout_reader(client, platform::AsyncPipe(io.executor(), to_client.first));
}

PipeAgent::~PipeAgent()
{
    // A value of -1 means already closed; closing again could hit a reused descriptor number.
    if (m_agent_out >= 0)
        ::close(m_agent_out);
    if (m_agent_in >= 0)
        ::close(m_agent_in);
}

void PipeAgent::write(std::string const& bytes)
{
    std::string_view rest = bytes;
    while (!rest.empty()) {
        auto n = ::write(m_agent_out, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("agent write failed");
        }
        // A pipe may accept only part of the bytes, so the loop carries on with the rest.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PipeAgent::close_output()
{
    ::close(m_agent_out);
    m_agent_out = -1;
}

void PipeAgent::close_input()
{
    ::close(m_agent_in);
    m_agent_in = -1;
}

// One read may bring several lines, so what follows the first line break waits in m_pending:
// "a\nb" returns "a" and keeps "b".
std::optional<std::string> PipeAgent::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = m_pending.find('\n'); nl != std::string::npos) {
            auto line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative time from poll, which would wait without limit.
        if (left.count() <= 0)
            return std::nullopt;
        pollfd entry { m_agent_in, POLLIN, 0 };
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[65536];
        auto n = ::read(m_agent_in, buffer, sizeof buffer);
        // At end of input an unfinished line is not returned.
        if (n <= 0)
            return std::nullopt;
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<nlohmann::json> PipeAgent::read_message(std::chrono::milliseconds timeout)
{
    auto line = read_line(timeout);
    if (!line)
        return std::nullopt;
    // Throws if the line is not JSON, which ends the test.
    return nlohmann::json::parse(*line);
}

std::optional<AgentEventEnvelope> PipeAgent::next_event(std::chrono::milliseconds timeout)
{
    return events.receive_for(timeout);
}

// Counts for the whole process, so compare a value from before with one from after. An unreadable
// directory gives 0.
int open_channel_descriptor_count()
{
    int count = 0;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("pipe:") || target.starts_with("socket:"))
            ++count;
    }
    return count;
}

CountedProcess::CountedProcess(IoThread& io)
{
    auto [sender, receiver] = make_event_channel(io.executor());
    events = std::move(receiver);
    // The kill callback holds the counter itself, not this object.
    auto counter = kills;
    AgentProcess process { .pid = 0, .kill = [counter] { ++*counter; }, .reaped = [] { return true; }, .kill_and_reap = {} };
    client = std::make_shared<AcpClient>(io.executor(), AcpClientSetup { "test", "/tmp", std::nullopt, false, false },
        std::move(sender), std::move(process), AcpClient::Writer {});
}

} // namespace pelmor::acp::test
