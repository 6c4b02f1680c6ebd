#pragma once

#include "agent/acp/agent_events.hpp"
#include "agent/acp/wait_list.hpp"
#include "core/result.hpp"
#include "platform/async_pipe.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>

namespace pelmor::acp {

// What a waiting request receives: the response's "result" value or the error.
using Reply = Result<nlohmann::json>;

namespace detail {
    struct ReplyState;
}

// The completing side of a one-shot reply. Dropping it without completing closes the reply.
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<detail::ReplyState> state);
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept;
    ~ReplySender();
    // Completes the reply once; later calls and a waiter that went away are ignored.
    void complete(Reply reply);

private:
    void close();
    std::shared_ptr<detail::ReplyState> m_state;
};

// The waiting side: the reply, or nullopt when the sender was dropped without one.
class ReplyWaiter {
public:
    explicit ReplyWaiter(std::shared_ptr<detail::ReplyState> state);
    boost::asio::awaitable<std::optional<Reply>> wait();

private:
    std::shared_ptr<detail::ReplyState> m_state;
};

[[nodiscard]] std::pair<ReplySender, ReplyWaiter> make_reply(boost::asio::any_io_executor executor);

// One request sent to the agent and not yet answered.
struct PendingRequest {
    std::string method;
    std::optional<std::string> session_id;
    ReplySender reply;
};

using PendingMap = std::unordered_map<std::uint64_t, PendingRequest>;

// Removes and returns the entry of one id; the caller holds the map's mutex.
[[nodiscard]] std::optional<PendingRequest> pending_request_remove(PendingMap& pending, std::uint64_t id);

using SteadyTime = std::chrono::steady_clock::time_point;

// The time source of a connection's idle clocks (prompt idle limit, completion fallback).
// Tests swap in a fake one to step time by hand.
struct AgentClock {
    std::function<SteadyTime()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

[[nodiscard]] AgentClock real_agent_clock();

// The agent's own requests that wait for the user.
enum class UserRequestKind : std::uint8_t { permission, plan, question };

// One such request from its arrival until it is answered or the connection ends.
struct OpenUserRequest {
    RpcId wire_id; // the id as the agent sent it; the reply carries it back
    UserRequestKind kind = UserRequestKind::permission;
    std::uint64_t opened = 0; // arrival order on the connection
};

// The first number handed out for a request whose id is not an unsigned integer: far above
// the ids agents count up from, and below 2^53 so the page's numbers hold it exactly.
inline constexpr std::uint64_t first_user_request_alias = std::uint64_t { 1 } << 52;

// The agent's process as the connection sees it. The launch fills it from the child it
// started; dropping it kills the child.
struct AgentProcess {
    int pid = 0;
    // Signals the whole process group to end; returns at once.
    std::function<void()> kill;
    // True once the child has ended and was reaped; never blocks.
    std::function<bool()> reaped;
    // Kills and reaps, blocking; the last resort when reaping takes too long.
    std::function<void()> kill_and_reap;
};

struct AcpClientSetup {
    std::string program;
    std::filesystem::path working_dir;
    std::optional<std::string> sandbox_profile;
    bool side_channel = false;
    bool custom_route = false;
};

// Longest line accepted from the agent; a longer one is a read error, not unbounded memory.
inline constexpr std::size_t max_agent_line_bytes = 64u * 1024 * 1024;
// Seconds one line may take to write before the agent counts as wedged.
inline constexpr int write_timeout_secs = 8;
// Most standard-error lines kept for error texts.
inline constexpr std::size_t stderr_tail_lines = 40;

// One live connection to an agent: a child's pipes or a TCP stream. Shared by the session
// runtime, the reader, the standard-error collector and whoever sends on it.
class AcpClient : public std::enable_shared_from_this<AcpClient> {
public:
    using Writer = std::variant<std::monostate, platform::AsyncPipe, std::shared_ptr<boost::asio::ip::tcp::socket>>;

    AcpClient(boost::asio::any_io_executor executor, AcpClientSetup setup, AgentEventSender events,
        std::optional<AgentProcess> process, Writer writer);
    ~AcpClient();
    AcpClient(AcpClient const&) = delete;
    AcpClient& operator=(AcpClient const&) = delete;

    boost::asio::any_io_executor const& executor() const { return m_executor; }
    std::string const& program() const { return m_setup.program; }
    std::filesystem::path const& working_dir() const { return m_setup.working_dir; }
    bool side_channel() const { return m_setup.side_channel; }
    bool custom_route() const { return m_setup.custom_route; }
    AgentEventSender const& events() const { return m_events; }
    bool is_tcp() const { return m_setup.program.starts_with("tcp://"); }

    bool alive() const { return m_alive.load(std::memory_order_acquire); }
    // Clears `alive`; true for the one call that actually cleared it.
    bool mark_dead() { return m_alive.exchange(false, std::memory_order_acq_rel); }

    std::uint64_t take_next_id() { return m_next_id.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t peek_next_id() const { return m_next_id.load(std::memory_order_relaxed); }

    std::mutex& pending_mutex() { return m_pending_mutex; }
    PendingMap& pending() { return m_pending; }

    // A prompt's completion is posted once: the router (when the prompt's answer arrives) and
    // `acp_prompt` (when its wait ends, however it ends) both claim it, and only the first claim
    // posts. An answer that arrives after its prompt was claimed is stale and raises nothing, so
    // it cannot end the chat's next turn. The caller holds `pending_mutex()`.
    [[nodiscard]] bool claim_prompt_completion(std::uint64_t id);
    [[nodiscard]] bool prompt_completion_claimed(std::uint64_t id) const;

    std::optional<std::string> agent_session_id() const;
    void set_agent_session_id(std::optional<std::string> id);
    std::optional<std::string> sandbox_profile() const;

    std::optional<SteadyTime> last_activity() const;
    void set_last_activity(SteadyTime when);
    void touch_activity() { set_last_activity(m_clock.now()); }

    // The agent's requests that wait for the user (permission, plan, question). Each is known
    // by a local number: the agent's id when that is an unsigned integer not already in use,
    // otherwise a number from first_user_request_alias up. The request stays open until a
    // reply to it is written or the connection ends; while one that arrived during a prompt is
    // open, that prompt's idle clock stands still, and its end restarts the clock.
    [[nodiscard]] std::uint64_t open_user_request(RpcId const& wire_id, UserRequestKind kind);
    // Removes the request known by `id` (a local number) and hands it back; nullopt when no
    // open request has that number.
    std::optional<OpenUserRequest> close_user_request(RpcId const& id);
    // True while the request known by `local_id` (of that kind, when one is given) is open.
    [[nodiscard]] bool user_request_open(
        std::uint64_t local_id, std::optional<UserRequestKind> kind = std::nullopt) const;
    // The arrival count so far: requests opened later have a greater `opened`.
    [[nodiscard]] std::uint64_t user_request_mark() const;
    // True while a request that arrived after `mark` is open.
    [[nodiscard]] bool waiting_for_user_since(std::uint64_t mark) const;
    [[nodiscard]] bool waiting_for_user() const { return waiting_for_user_since(0); }

    AgentClock const& clock() const { return m_clock; }
    void set_clock(AgentClock clock) { m_clock = std::move(clock); }

    // Called with each line read before it is routed (benchmarks measure from here).
    void set_line_observer(std::function<void(std::string_view)> observer) { m_line_observer = std::move(observer); }
    std::function<void(std::string_view)> const& line_observer() const { return m_line_observer; }

    void push_stderr_line(std::string line);
    // The text with "; stderr: " and the recent standard-error lines appended, when any.
    [[nodiscard]] std::string append_stderr_tail(std::string_view text) const;

    // Completes every waiting request with the error text and empties the map; the agent's own
    // open requests end with the connection too.
    void fail_pending_requests(std::string const& error);

    // Sends one message as one compact line, within the write time-out. A write that does
    // not finish in time marks the agent wedged: it is killed and every request fails.
    boost::asio::awaitable<Result<void>> write_message(nlohmann::json const& message);

    // Terminates the child (and reaps it) and closes the writer. Never fails; repeat calls
    // do nothing.
    boost::asio::awaitable<void> kill_agent_process();

    // Writer access for the closing steps of tests.
    [[nodiscard]] bool has_process() const;

private:
    boost::asio::awaitable<Result<void>> write_line_locked(std::string const& line);
    boost::asio::awaitable<boost::system::error_code> lock_writer();
    void unlock_writer();

    boost::asio::any_io_executor m_executor;
    AcpClientSetup m_setup;
    AgentEventSender m_events;

    mutable std::mutex m_process_mutex;
    std::optional<AgentProcess> m_process;

    // The writer's asynchronous mutex: one line is written at a time.
    WaitList m_writer_waiters;
    bool m_writer_held = false; // guarded by m_writer_waiters.mutex()
    Writer m_writer;

    std::atomic<std::uint64_t> m_next_id { 1 };
    std::atomic<bool> m_alive { true };

    std::mutex m_pending_mutex;
    PendingMap m_pending;
    std::deque<std::uint64_t> m_claimed_prompts; // the latest claims, guarded by m_pending_mutex

    mutable std::mutex m_state_mutex; // agent session id, sandbox profile
    std::optional<std::string> m_agent_session_id;

    mutable std::mutex m_stderr_mutex;
    std::deque<std::string> m_stderr_tail;

    mutable std::mutex m_activity_mutex;
    std::optional<SteadyTime> m_last_activity;
    std::map<std::uint64_t, OpenUserRequest> m_user_requests; // by local number
    std::uint64_t m_user_request_count = 0;
    std::uint64_t m_next_alias = first_user_request_alias;

    AgentClock m_clock;
    std::function<void(std::string_view)> m_line_observer;
};

// Starts the reader task over the agent's output: each line goes to the inbound router;
// at the end of the stream (or a read error) every waiting request fails and AgentExited
// is sent.
void spawn_stdout_reader(std::shared_ptr<AcpClient> client, platform::AsyncPipe source);
void spawn_stdout_reader(std::shared_ptr<AcpClient> client, std::shared_ptr<boost::asio::ip::tcp::socket> source);

// Starts the standard-error collector: keeps the last lines and forwards each as an event.
void spawn_stderr_collector(std::shared_ptr<AcpClient> client, platform::AsyncPipe source);

// Splits a byte stream into lines. Bytes are read straight into its buffer (prepare, then
// commit); complete lines come out one at a time as views that stay valid until the next
// prepare. A line longer than the cap, or one that is not UTF-8, is an error.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line_bytes = max_agent_line_bytes);
    // Writable room of at least `min_bytes` at the end of the buffer.
    std::span<char> prepare(std::size_t min_bytes);
    void commit(std::size_t bytes);
    // The next complete line without its line feed; nullopt when none is complete or after
    // an error (see error()).
    std::optional<std::string_view> next();
    // At end of stream: the bytes after the last line feed, as a last line (may be empty).
    std::optional<std::string_view> rest();
    std::optional<std::string> const& error() const { return m_error; }

private:
    std::string m_buffer;
    std::size_t m_begin = 0; // start of the first unread line
    std::size_t m_end = 0; // end of the committed bytes
    std::size_t m_scan = 0; // where the search for the next line feed resumes
    std::size_t m_max;
    std::optional<std::string> m_error;
};

} // namespace pelmor::acp
