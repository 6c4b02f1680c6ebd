#include "agent/acp/client.hpp"

#include "agent/acp/routing.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"

#include "foundation/logging/logging.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace pelmor::acp {

// ---------------------------------------------------------------- one-shot reply

namespace detail {

    struct ReplyState {
        explicit ReplyState(asio::any_io_executor executor)
            : executor(std::move(executor))
        {
        }
        asio::any_io_executor executor;
        WaitList waiters;
        std::optional<Reply> value; // guarded by waiters.mutex()
        bool finished = false;
    };

} // namespace detail

ReplySender::ReplySender(std::shared_ptr<detail::ReplyState> state)
    : m_state(std::move(state))
{
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept
{
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}

ReplySender::~ReplySender()
{
    close();
}

void ReplySender::complete(Reply reply)
{
    if (!m_state)
        return;
    auto& state = *m_state;
    state.waiters.wake_all([&] {
        if (state.finished)
            return;
        state.finished = true;
        state.value = std::move(reply);
    });
    m_state.reset();
}

void ReplySender::close()
{
    if (!m_state)
        return;
    auto& state = *m_state;
    state.waiters.wake_all([&] { state.finished = true; });
    m_state.reset();
}

ReplyWaiter::ReplyWaiter(std::shared_ptr<detail::ReplyState> state)
    : m_state(std::move(state))
{
}

asio::awaitable<std::optional<Reply>> ReplyWaiter::wait()
{
    auto* state = m_state.get();
    {
        std::lock_guard lock(state->waiters.mutex());
        if (state->finished)
            co_return std::move(state->value);
    }
    auto finished = [state] { return state->finished; };
    auto [error] = co_await state->waiters.async_wait(state->executor, finished, asio::as_tuple(asio::use_awaitable));
    if (error)
        throw boost::system::system_error(error);
    std::lock_guard lock(state->waiters.mutex());
    co_return std::move(state->value);
}

std::pair<ReplySender, ReplyWaiter> make_reply(asio::any_io_executor executor)
{
    auto state = std::make_shared<detail::ReplyState>(std::move(executor));
    return { ReplySender(state), ReplyWaiter(state) };
}

std::optional<PendingRequest> pending_request_remove(PendingMap& pending, std::uint64_t id)
{
    auto it = pending.find(id);
    if (it == pending.end())
        return std::nullopt;
    auto entry = std::move(it->second);
    pending.erase(it);
    return entry;
}

bool AcpClient::claim_prompt_completion(std::uint64_t id)
{
    if (prompt_completion_claimed(id))
        return false;
    // Ids only grow, and a stale answer trails its prompt by a few turns at most.
    constexpr std::size_t remembered = 64;
    if (m_claimed_prompts.size() == remembered)
        m_claimed_prompts.pop_front();
    m_claimed_prompts.push_back(id);
    return true;
}

bool AcpClient::prompt_completion_claimed(std::uint64_t id) const
{
    return std::ranges::find(m_claimed_prompts, id) != m_claimed_prompts.end();
}

// ---------------------------------------------------------------- clock

AgentClock real_agent_clock()
{
    return AgentClock {
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::steady_clock::duration delay) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
        },
    };
}

// ---------------------------------------------------------------- client

AcpClient::AcpClient(asio::any_io_executor executor, AcpClientSetup setup, AgentEventSender events,
    std::optional<AgentProcess> process, Writer writer)
    : m_executor(executor)
    , m_setup(std::move(setup))
    , m_events(std::move(events))
    , m_process(std::move(process))
    , m_writer(std::move(writer))
    , m_clock(real_agent_clock())
{
}

AcpClient::~AcpClient()
{
    // The last holder let go: the child goes with the record.
    if (m_process && m_process->kill_and_reap)
        m_process->kill_and_reap();
    if (auto* socket = std::get_if<std::shared_ptr<asio::ip::tcp::socket>>(&m_writer); socket && *socket) {
        boost::system::error_code ignored;
        (*socket)->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
}

std::optional<std::string> AcpClient::agent_session_id() const
{
    std::lock_guard lock(m_state_mutex);
    return m_agent_session_id;
}

void AcpClient::set_agent_session_id(std::optional<std::string> id)
{
    std::lock_guard lock(m_state_mutex);
    m_agent_session_id = std::move(id);
}

std::optional<std::string> AcpClient::sandbox_profile() const
{
    std::lock_guard lock(m_state_mutex);
    return m_setup.sandbox_profile;
}

std::optional<SteadyTime> AcpClient::last_activity() const
{
    std::lock_guard lock(m_activity_mutex);
    return m_last_activity;
}

void AcpClient::set_last_activity(SteadyTime when)
{
    std::lock_guard lock(m_activity_mutex);
    m_last_activity = when;
}

std::uint64_t AcpClient::open_user_request(RpcId const& wire_id, UserRequestKind kind)
{
    std::lock_guard lock(m_activity_mutex);
    std::optional<std::uint64_t> local;
    if (wire_id.is_number_unsigned() || (wire_id.is_number_integer() && wire_id.get<std::int64_t>() >= 0)) {
        auto const number = wire_id.get<std::uint64_t>();
        if (!m_user_requests.contains(number))
            local = number;
    }
    if (!local) {
        // A text id, a negative or fractional one, or a number already in use: a number of
        // our own, one that no open request holds.
        while (m_user_requests.contains(m_next_alias))
            ++m_next_alias;
        local = m_next_alias++;
    }
    m_user_requests.insert_or_assign(*local, OpenUserRequest { wire_id, kind, ++m_user_request_count });
    return *local;
}

std::optional<OpenUserRequest> AcpClient::close_user_request(RpcId const& id)
{
    if (!(id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0)))
        return std::nullopt;
    auto now = m_clock.now();
    std::lock_guard lock(m_activity_mutex);
    auto found = m_user_requests.find(id.get<std::uint64_t>());
    if (found == m_user_requests.end())
        return std::nullopt;
    auto entry = std::move(found->second);
    m_user_requests.erase(found);
    m_last_activity = now; // the idle clock restarts from the end of the wait
    return entry;
}

bool AcpClient::user_request_open(std::uint64_t local_id, std::optional<UserRequestKind> kind) const
{
    std::lock_guard lock(m_activity_mutex);
    auto found = m_user_requests.find(local_id);
    return found != m_user_requests.end() && (!kind || found->second.kind == *kind);
}

std::uint64_t AcpClient::user_request_mark() const
{
    std::lock_guard lock(m_activity_mutex);
    return m_user_request_count;
}

bool AcpClient::waiting_for_user_since(std::uint64_t mark) const
{
    std::lock_guard lock(m_activity_mutex);
    return std::ranges::any_of(m_user_requests, [mark](auto const& entry) { return entry.second.opened > mark; });
}

void AcpClient::push_stderr_line(std::string line)
{
    std::lock_guard lock(m_stderr_mutex);
    m_stderr_tail.push_back(std::move(line));
    while (m_stderr_tail.size() > stderr_tail_lines)
        m_stderr_tail.pop_front();
}

std::string AcpClient::append_stderr_tail(std::string_view text) const
{
    std::string joined;
    {
        std::lock_guard lock(m_stderr_mutex);
        for (auto const& line : m_stderr_tail) {
            if (!joined.empty())
                joined += " | ";
            joined += line;
        }
    }
    if (joined.empty())
        return std::string(text);
    constexpr std::size_t max_tail_bytes = 800;
    if (joined.size() > max_tail_bytes)
        joined = "\u2026" + std::string(last_bytes(joined, max_tail_bytes));
    return std::string(text) + "; stderr: " + joined;
}

void AcpClient::fail_pending_requests(std::string const& error)
{
    PendingMap taken;
    {
        std::lock_guard lock(m_pending_mutex);
        taken.swap(m_pending);
    }
    for (auto& [id, entry] : taken)
        entry.reply.complete(fail(Errc::io, error));
    std::lock_guard lock(m_activity_mutex);
    m_user_requests.clear();
}

bool AcpClient::has_process() const
{
    std::lock_guard lock(m_process_mutex);
    return m_process.has_value();
}

asio::awaitable<boost::system::error_code> AcpClient::lock_writer()
{
    auto take = [this] {
        if (m_writer_held)
            return false;
        m_writer_held = true;
        return true;
    };
    auto [error] = co_await m_writer_waiters.async_wait(m_executor, take, asio::as_tuple(asio::use_awaitable));
    co_return error;
}

void AcpClient::unlock_writer()
{
    // The next waiter inherits the lock; with none, it is free.
    m_writer_waiters.wake_one_or([this] { m_writer_held = false; });
}

asio::awaitable<Result<void>> AcpClient::write_line_locked(std::string const& line)
{
    if (auto lock_error = co_await lock_writer())
        co_return fail(Errc::io, lock_error.message());
    struct Unlock {
        AcpClient& client;
        ~Unlock() { client.unlock_writer(); }
    } unlock { *this };

    boost::system::error_code error;
    if (auto* pipe = std::get_if<platform::AsyncPipe>(&m_writer)) {
        error = co_await pipe->write_all(line);
    } else if (auto* socket = std::get_if<std::shared_ptr<asio::ip::tcp::socket>>(&m_writer)) {
        auto [write_error, written]
            = co_await asio::async_write(**socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
        error = write_error;
    } else {
        co_return fail(Errc::io, "stdin closed");
    }
    if (error)
        co_return fail(Errc::io, error.message());
    co_return Result<void> {};
}

asio::awaitable<Result<void>> AcpClient::write_message(nlohmann::json const& message)
{
    std::string line;
    line.reserve(128);
    try {
        line = message.dump();
    } catch (nlohmann::json::exception const& e) {
        co_return fail(Errc::invalid_argument, e.what());
    }
    line.push_back('\n');

    auto self = shared_from_this();
    auto outcome = co_await (write_line_locked(line) || m_clock.sleep(std::chrono::seconds(write_timeout_secs)));
    if (outcome.index() == 0)
        co_return std::get<0>(std::move(outcome));

    // The agent stopped reading: treat it as wedged.
    mark_dead();
    auto text = "stdin write timeout after " + std::to_string(write_timeout_secs) + "s (agent may be wedged)";
    auto tailed = append_stderr_tail(text);
    logging::logger("pelmor_gui_lib::acp_client")->error("{}", tailed);
    fail_pending_requests(tailed);
    m_events.send(std::nullopt, event::AgentExited {});
    co_await kill_agent_process();
    co_return fail(Errc::timeout, text);
}

asio::awaitable<void> AcpClient::kill_agent_process()
{
    auto self = shared_from_this();
    std::optional<AgentProcess> process;
    {
        std::lock_guard lock(m_process_mutex);
        process.swap(m_process);
    }
    if (process) {
        // Signal, then reap without blocking the loop: a killed child is gone within
        // milliseconds; only a child stuck in the kernel gets the blocking fallback.
        if (process->kill)
            process->kill();
        asio::steady_timer timer(m_executor);
        bool reaped = false;
        for (int i = 0; i < 2500 && process->reaped && !(reaped = process->reaped()); ++i) {
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!reaped && process->kill_and_reap)
            process->kill_and_reap();
    }

    if (auto lock_error = co_await lock_writer())
        co_return;
    if (auto* socket = std::get_if<std::shared_ptr<asio::ip::tcp::socket>>(&m_writer); socket && *socket) {
        boost::system::error_code ignored;
        (*socket)->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    m_writer = std::monostate {};
    unlock_writer();
}

// ---------------------------------------------------------------- line splitting

LineSplitter::LineSplitter(std::size_t max_line_bytes)
    : m_max(max_line_bytes)
{
}

std::span<char> LineSplitter::prepare(std::size_t min_bytes)
{
    if (m_begin > 0 && (m_begin == m_end || m_buffer.size() - m_end < min_bytes)) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_scan -= m_begin;
        m_begin = 0;
    }
    if (m_buffer.size() - m_end < min_bytes)
        m_buffer.resize(std::max(m_buffer.size() * 2, m_end + min_bytes));
    return { m_buffer.data() + m_end, m_buffer.size() - m_end };
}

void LineSplitter::commit(std::size_t bytes)
{
    m_end += bytes;
}

std::optional<std::string_view> LineSplitter::next()
{
    if (m_error)
        return std::nullopt;
    auto const* start = m_buffer.data() + m_scan;
    auto const* newline = static_cast<char const*>(std::memchr(start, '\n', m_end - m_scan));
    if (!newline) {
        m_scan = m_end;
        if (m_end - m_begin > m_max)
            m_error = "line longer than " + std::to_string(m_max) + " bytes";
        return std::nullopt;
    }
    auto newline_at = static_cast<std::size_t>(newline - m_buffer.data());
    std::string_view line(m_buffer.data() + m_begin, newline_at - m_begin);
    if (line.size() > m_max) {
        m_error = "line longer than " + std::to_string(m_max) + " bytes";
        return std::nullopt;
    }
    if (!is_valid_utf8(line)) {
        m_error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    m_begin = m_scan = newline_at + 1;
    return line;
}

std::optional<std::string_view> LineSplitter::rest()
{
    if (m_error)
        return std::nullopt;
    std::string_view line(m_buffer.data() + m_begin, m_end - m_begin);
    if (!is_valid_utf8(line)) {
        m_error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    m_begin = m_scan = m_end;
    return line;
}

// ---------------------------------------------------------------- reader and collector

static void log_escaped(std::exception_ptr error, char const* task)
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        logging::logger("pelmor_gui_lib::acp_client")->error("acp {} task ended by exception: {}", task, e.what());
    }
}

static std::string_view trim_line(std::string_view line)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!line.empty() && is_space(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && is_space(line.back()))
        line.remove_suffix(1);
    return line;
}

static std::optional<SelfReply> process_line(std::shared_ptr<AcpClient> const& client, std::string_view raw)
{
    auto line = trim_line(raw);
    if (line.empty())
        return std::nullopt;
    if (auto const& observer = client->line_observer())
        observer(line);
    return route_agent_line(client, line);
}

// How many routed lines may share one wake-up of the event receiver.
constexpr int lines_per_event_flush = 8;

// Why route_lines stopped before the buffer was empty.
struct RouteStop {
    std::optional<SelfReply> reply; // a reply to write before the next line
    bool woke_receiver = false; // the receiver was waiting: give it a turn
};

// Routes the complete lines in the splitter, one after the other, until one needs a reply
// written by the client, the event receiver was woken, or none is left. Nothing here waits,
// so the events of the run go out under one hold of the channel.
static RouteStop route_lines(std::shared_ptr<AcpClient> const& client, LineSplitter& splitter)
{
    AgentEventHold hold(client->events());
    int routed = 0;
    while (auto line = splitter.next()) {
        if (auto reply = process_line(client, *line))
            return RouteStop { std::move(reply), false };
        if (++routed % lines_per_event_flush == 0 && hold.flush())
            return RouteStop { std::nullopt, true };
    }
    return RouteStop {};
}

static void close_connection(AcpClient& client)
{
    client.mark_dead();
    client.fail_pending_requests(client.append_stderr_tail("Agent stream closed (EOF)"));
    client.events().send(std::nullopt, event::AgentExited {});
}

// Reader chunk: big enough that a burst of lines costs one system call.
constexpr std::size_t read_chunk_bytes = 256 * 1024;

template<typename ReadSome>
static asio::awaitable<void> run_reader(std::shared_ptr<AcpClient> client, ReadSome read_some)
{
    LineSplitter splitter;
    for (;;) {
        auto room = splitter.prepare(read_chunk_bytes);
        auto [error, count] = co_await read_some(room);
        if (error) {
            if (error != asio::error::eof) {
                logging::logger("pelmor_gui_lib::acp_client")->error("acp read error: {}", error.message());
                break;
            }
            if (auto last = splitter.rest()) {
                if (auto reply = process_line(client, *last)) {
                    auto message = std::move(*reply);
                    co_await write_self_reply(client, message);
                }
            } else if (splitter.error())
                logging::logger("pelmor_gui_lib::acp_client")->error("acp read error: {}", *splitter.error());
            break;
        }
        splitter.commit(count);
        for (;;) {
            auto stop = route_lines(client, splitter);
            if (stop.reply) {
                auto message = std::move(*stop.reply);
                co_await write_self_reply(client, message);
            } else if (stop.woke_receiver) {
                // A receiver on this same thread gets to run before the next lines: a long
                // burst must not hold back its first events until the whole read is routed.
                auto executor = client->executor();
                co_await asio::post(executor, asio::use_awaitable);
            } else {
                break;
            }
        }
        if (splitter.error()) {
            logging::logger("pelmor_gui_lib::acp_client")->error("acp read error: {}", *splitter.error());
            break;
        }
    }
    close_connection(*client);
}

static asio::awaitable<void> read_pipe(std::shared_ptr<AcpClient> client, platform::AsyncPipe source)
{
    co_await run_reader(client, [&source](std::span<char> room) { return source.read_some(room); });
}

static asio::awaitable<void> read_socket(
    std::shared_ptr<AcpClient> client, std::shared_ptr<asio::ip::tcp::socket> source)
{
    co_await run_reader(
        client, [&source](std::span<char> room) -> asio::awaitable<std::pair<boost::system::error_code, std::size_t>> {
            auto [error, count] = co_await source->async_read_some(
                asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
            co_return std::pair { error, count };
        });
}

static void keep_stderr_line(AcpClient& client, std::string_view raw)
{
    auto end = raw.size();
    while (end > 0 && (raw[end - 1] == ' ' || raw[end - 1] == '\t' || raw[end - 1] == '\r'))
        --end;
    if (end == 0)
        return;
    std::string line(raw.substr(0, end));
    client.push_stderr_line(line);
    client.events().send(std::nullopt, event::StderrLine { std::move(line) });
}

static asio::awaitable<void> collect_stderr(std::shared_ptr<AcpClient> client, platform::AsyncPipe source)
{
    LineSplitter splitter;
    for (;;) {
        auto room = splitter.prepare(8192);
        auto [error, count] = co_await source.read_some(room);
        if (error) {
            if (error == asio::error::eof)
                if (auto last = splitter.rest())
                    keep_stderr_line(*client, *last);
            co_return;
        }
        splitter.commit(count);
        while (auto line = splitter.next())
            keep_stderr_line(*client, *line);
        if (splitter.error())
            co_return; // Not text: the collector stops quietly; the connection goes on.
    }
}

void spawn_stdout_reader(std::shared_ptr<AcpClient> client, platform::AsyncPipe source)
{
    auto executor = client->executor();
    asio::co_spawn(executor, read_pipe(std::move(client), std::move(source)),
        [](std::exception_ptr error) { log_escaped(error, "reader"); });
}

void spawn_stdout_reader(std::shared_ptr<AcpClient> client, std::shared_ptr<asio::ip::tcp::socket> source)
{
    auto executor = client->executor();
    asio::co_spawn(executor, read_socket(std::move(client), std::move(source)),
        [](std::exception_ptr error) { log_escaped(error, "reader"); });
}

void spawn_stderr_collector(std::shared_ptr<AcpClient> client, platform::AsyncPipe source)
{
    auto executor = client->executor();
    asio::co_spawn(executor, collect_stderr(std::move(client), std::move(source)),
        [](std::exception_ptr error) { log_escaped(error, "stderr"); });
}

} // namespace pelmor::acp
