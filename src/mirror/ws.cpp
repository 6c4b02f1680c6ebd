#include "mirror/ws.hpp"
#include "core/executors.hpp"

#include "core/exception_text.hpp"
#include "foundation/logging/logging.hpp"
#include "mirror/frames.hpp"
#include "mirror/rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <deque>

namespace pelmor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

static std::shared_ptr<spdlog::logger> ws_log()
{
    return logging::logger("pelmor_gui_lib::mirror::ws");
}

namespace {

    // Bytes of the hub's shared budget held by one phone message; given back when dropped.
    class BufferCharge {
    public:
        explicit BufferCharge(std::shared_ptr<MirrorHub> hub)
            : m_hub(std::move(hub))
        {
        }
        BufferCharge(BufferCharge&& other) noexcept
            : m_hub(std::move(other.m_hub))
            , m_bytes(std::exchange(other.m_bytes, 0))
        {
        }
        BufferCharge& operator=(BufferCharge&&) = delete;
        ~BufferCharge()
        {
            if (m_hub && m_bytes)
                m_hub->give_buffered(m_bytes);
        }

        // Raises the charge to `total` bytes; false when the budget has no room.
        bool raise_to(std::size_t total)
        {
            if (total <= m_bytes)
                return true;
            if (!m_hub->take_buffered(total - m_bytes))
                return false;
            m_bytes = total;
            return true;
        }
        [[nodiscard]] std::size_t bytes() const { return m_bytes; }

    private:
        std::shared_ptr<MirrorHub> m_hub;
        std::size_t m_bytes = 0;
    };

    struct Incoming {
        bool text = false;
        beast::flat_buffer buffer;
        BufferCharge charge;

        [[nodiscard]] std::string_view view() const
        {
            auto data = buffer.data();
            return { static_cast<char const*>(data.data()), data.size() };
        }
    };

    // Wakes the session's loop, from any thread: one ring that came while the loop was busy is
    // kept, and further ones add nothing, so a burst of broadcasts costs the loop one wake-up.
    // A ring while the loop waits resumes it with a single hop onto its strand.
    using SessionDoorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // What the session's loop, its reader and its watchers share, all on the connection's
    // strand (the doorbell excepted, which the broadcast rings from the sending thread).
    struct SessionShared {
        SessionShared(asio::any_io_executor strand, std::shared_ptr<MirrorHub> h, std::uint64_t admitted)
            : doorbell(std::make_shared<SessionDoorbell>(strand, 1))
            , reader_gate(strand)
            , write_watch(strand)
            , wire_gate(strand)
            , hub(std::move(h))
            , admitted_close_count(admitted)
        {
        }
        std::shared_ptr<SessionDoorbell> doorbell;
        asio::steady_timer reader_gate;
        asio::steady_timer write_watch;
        asio::steady_timer wire_gate; // woken when a write of the WebSocket's own ends
        std::shared_ptr<MirrorHub> hub;
        std::uint64_t admitted_close_count;
        asio::ip::tcp::socket* socket = nullptr; // cleared before the stream goes
        // What a write straight from the sending thread needs (see `write_ready_now`); both
        // cleared before the session lets go of them.
        MirrorWebSocket* ws = nullptr;
        MirrorBroadcastReceiver* events = nullptr;
        // True while the loop waits for a ring with nothing to do: a broadcast text may then be
        // written at once by whoever holds the strand. Set on the strand; read by sending
        // threads as a hint only, without taking hold of the session.
        std::shared_ptr<std::atomic<bool>> parked = std::make_shared<std::atomic<bool>>(false);
        // Frames a direct write took but could not finish, for the loop to write first: the
        // unsent end of the frames, while the wire is held so that nothing of the WebSocket's
        // own comes between; and taken texts a direct write leaves to the loop.
        std::string direct_rest;
        std::vector<std::shared_ptr<std::string const>> handed;
        std::vector<std::shared_ptr<std::string const>> direct_ready;
        std::string direct_wire;
        std::chrono::steady_clock::time_point last_direct_write {};
        std::deque<Incoming> inbox;
        bool reader_done = false;
        bool ending = false;
        bool counted_out = false;
        boost::system::error_code reader_error;
        // When the frame being written must be out by; none while nothing is written.
        std::optional<std::chrono::steady_clock::time_point> write_due;

        void ring() { (void)doorbell->try_send(boost::system::error_code {}); }

        // The phone leaves the client count once, as soon as its connection is gone: a request
        // still being answered for it must not hold a place a reconnecting phone needs.
        std::uint64_t count_out()
        {
            if (!counted_out) {
                counted_out = true;
                hub->remove_client();
            }
            return hub->clients.load();
        }

        asio::awaitable<void> wait_for_ring()
        {
            (void)co_await doorbell->async_receive(nothrow_awaitable);
        }

        [[nodiscard]] bool close_requested() const
        {
            return hub->events.close_all_count() != admitted_close_count;
        }

        // Ends the connection under whatever is reading or writing it, which then fail.
        void close_socket()
        {
            ending = true;
            reader_gate.cancel();
            write_watch.cancel();
            wire_gate.cancel();
            if (!socket)
                return;
            boost::system::error_code ignored;
            socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
    };

    // The room a parsed request may take, judged from its text before it is parsed: every
    // comma, colon and opening bracket starts a value, and a value costs a few dozen bytes
    // in the tree. A text of many tiny values grows many times over once parsed.
    std::size_t parsed_size_estimate(std::string_view text)
    {
        std::size_t values = 0;
        for (char c : text)
            values += static_cast<std::size_t>((c == ',') | (c == ':') | (c == '[') | (c == '{'));
        return text.size() + values * 48;
    }

    // Reads whole messages ahead of the loop, one at a time: the next read starts only when
    // the loop has taken the last message, so a busy phone waits in its connection. A message
    // is read piece by piece, each piece charged to the budget all phones share; a phone
    // whose message finds no room is closed as one sending too much.
    asio::awaitable<void> read_messages(MirrorWebSocket& ws, std::shared_ptr<SessionShared> shared)
    {
        constexpr std::size_t piece = 64 * 1024;
        for (;;) {
            Incoming message { false, beast::flat_buffer(mirror_ws_message_max), BufferCharge(shared->hub) };
            boost::system::error_code error;
            bool over_budget = false;
            do {
                if (!message.charge.raise_to(message.buffer.size() + piece)) {
                    over_budget = true;
                    break;
                }
                auto [read_error, bytes] = co_await ws.async_read_some(message.buffer, piece, nothrow_awaitable);
                error = read_error;
                // The buffer may have grown past what it holds; its whole room is charged.
                if (!error && !message.charge.raise_to(message.buffer.capacity())) {
                    over_budget = true;
                    break;
                }
            } while (!error && !ws.is_message_done());
            if (over_budget) {
                ws_log()->warn("mirror ws: phone messages over the shared buffer budget; closing this phone held={}",
                    shared->hub->buffered_bytes.load());
                shared->reader_error = websocket::error::message_too_big;
                shared->close_socket();
                break;
            }
            if (error) {
                shared->reader_error = error;
                break;
            }
            message.text = ws.got_text();
            shared->inbox.push_back(std::move(message));
            shared->ring();
            while (!shared->inbox.empty() && !shared->ending) {
                shared->reader_gate.expires_at(asio::steady_timer::time_point::max());
                co_await shared->reader_gate.async_wait(nothrow_awaitable);
            }
            if (shared->ending)
                break;
        }
        shared->reader_done = true;
        shared->ring();
    }

    // Looks at the frame being written a few times per deadline, rather than arming a timer
    // for every frame (a flood of small frames would pay for each): a phone that takes no
    // more, so that the frame cannot leave, is closed once its deadline has passed.
    void watch_writes(std::weak_ptr<SessionShared> weak, std::chrono::milliseconds period)
    {
        auto s = weak.lock();
        if (!s || s->ending)
            return;
        s->write_watch.expires_after(period);
        s->write_watch.async_wait([weak, period](boost::system::error_code e) {
            auto s = weak.lock();
            if (e || !s)
                return;
            if (s->write_due && std::chrono::steady_clock::now() > *s->write_due) {
                ws_log()->warn("mirror ws: phone takes no frames; closing it");
                s->close_socket();
                return;
            }
            watch_writes(weak, period);
        });
    }

    // Writes one text message, due within the deadline plus a second per 64 KiB of it. A
    // close of the host's (rotation, stop) ends the write at once.
    asio::awaitable<bool> send_text(
        MirrorWebSocket& ws, std::shared_ptr<SessionShared> const& shared, std::chrono::milliseconds deadline,
        std::string_view text)
    {
        if (shared->ending)
            co_return false;
        shared->write_due
            = std::chrono::steady_clock::now() + deadline + std::chrono::seconds(text.size() / (64 * 1024));
        ws.text(true);
        auto [error, bytes] = co_await ws.async_write(asio::buffer(text.data(), text.size()), nothrow_awaitable);
        shared->write_due.reset();
        co_return !error && !shared->ending;
    }

    // Broadcast texts up to this size are framed here and written several to one write; a
    // larger one goes through the WebSocket's own write, which does not copy it.
    constexpr std::size_t gathered_text_max = 16 * 1024;
    // How many bytes of frames one gathered write carries at most.
    constexpr std::size_t gathered_write_bytes = 256 * 1024;
    // A text that comes this soon after a direct write is taken as part of a burst and left to
    // the loop, which gathers a burst into few writes instead of one per frame.
    constexpr auto direct_write_gap = std::chrono::microseconds(100);

    // Appends `text` as one unmasked, final text frame (a server's frames carry no mask).
    void append_text_frame(std::string& wire, std::string_view text)
    {
        auto const size = text.size();
        wire.push_back(static_cast<char>(0x81));
        if (size < 126) {
            wire.push_back(static_cast<char>(size));
        } else if (size <= 0xffff) {
            wire.push_back(static_cast<char>(126));
            wire.push_back(static_cast<char>(size >> 8));
            wire.push_back(static_cast<char>(size & 0xff));
        } else {
            wire.push_back(static_cast<char>(127));
            for (int shift = 56; shift >= 0; shift -= 8)
                wire.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff));
        }
        wire.append(text);
    }

    // Writes frames on the wire the session holds, then lets go of it, which starts any write
    // of the WebSocket's own that waited. Due like a single message of the same size.
    asio::awaitable<bool> write_held_wire(MirrorWebSocket& ws, std::shared_ptr<SessionShared> const& shared,
        std::chrono::milliseconds deadline, std::string const& wire)
    {
        auto& gate = ws.next_layer();
        shared->write_due
            = std::chrono::steady_clock::now() + deadline + std::chrono::seconds(wire.size() / (64 * 1024));
        auto [error, bytes] = co_await asio::async_write(gate.next_layer(), asio::buffer(wire), nothrow_awaitable);
        gate.hold(false);
        shared->write_due.reset();
        co_return !error && !shared->ending;
    }

    // Writes ready-made frames in one write, between the WebSocket's own writes: a pong or
    // close it is part-way through is let finish first, and one it starts meanwhile waits for
    // these frames.
    asio::awaitable<bool> write_wire(MirrorWebSocket& ws, std::shared_ptr<SessionShared> const& shared,
        std::chrono::milliseconds deadline, std::string const& wire)
    {
        auto& gate = ws.next_layer();
        while (gate.stream_writing() && !shared->ending) {
            shared->wire_gate.expires_at(asio::steady_timer::time_point::max());
            (void)co_await shared->wire_gate.async_wait(nothrow_awaitable);
        }
        // After a close of the phone's was answered, no more frames may follow.
        if (shared->ending || !ws.is_open())
            co_return false;
        gate.hold(true);
        co_return co_await write_held_wire(ws, shared, deadline, wire);
    }

    // Writes the ready broadcast texts straight onto the connection while the session is idle,
    // from whichever thread holds the strand now. When the broadcast's sender runs on the run
    // time's pool (the application's session tasks do) and no one else holds the strand, that
    // is the sending thread itself: the frame leaves at once instead of after a pool thread
    // has been woken for the session's loop, a wait a busy machine can stretch to
    // milliseconds. Nothing of the loop's or the WebSocket's own may be under way; the socket
    // is never waited on here: what it cannot take at once is left to the loop, with the wire
    // held so that nothing comes between, and so is any text that is not a small one (a large
    // text, the close-all) and news of a phone that fell behind.
    void write_ready_now(SessionShared& s)
    {
        if (!s.parked->load(std::memory_order_relaxed) || s.ending || !s.ws || !s.events || !s.socket
            || s.close_requested() || s.ws->next_layer().stream_writing() || !s.direct_rest.empty()
            || !s.handed.empty() || !s.ws->is_open()) {
            s.ring();
            return;
        }
        auto const now = std::chrono::steady_clock::now();
        if (now - s.last_direct_write < direct_write_gap) {
            s.ring();
            return;
        }
        s.last_direct_write = now;
        s.direct_ready.clear();
        if (s.events->try_receive_texts(s.direct_ready, gathered_write_bytes) == 0) {
            s.ring();
            return;
        }
        s.direct_wire.clear();
        std::size_t i = 0;
        while (i < s.direct_ready.size() && s.direct_ready[i]->size() <= gathered_text_max
            && *s.direct_ready[i] != mirror_close_all_text)
            append_text_frame(s.direct_wire, *s.direct_ready[i++]);
        if (i < s.direct_ready.size())
            s.handed.assign(s.direct_ready.begin() + static_cast<std::ptrdiff_t>(i), s.direct_ready.end());
        s.direct_ready.clear();
        std::size_t written = 0;
        if (!s.direct_wire.empty()) {
            boost::system::error_code error;
            // The socket is in non-blocking mode: a full buffer is told, never waited on.
            written = s.socket->write_some(asio::buffer(s.direct_wire), error);
            if (error && error != asio::error::would_block && error != asio::error::try_again) {
                ws_log()->debug("mirror ws: direct write failed error={}", error.message());
                s.close_socket();
                s.ring();
                return;
            }
        }
        if (written < s.direct_wire.size()) {
            s.direct_rest.assign(s.direct_wire, written);
            s.ws->next_layer().hold(true);
        }
        if (!s.direct_rest.empty() || !s.handed.empty())
            s.ring();
    }

    // Sends the broadcast texts in order, as few writes as they fit in; false when the session
    // is to end (a failed write, or the close-all text among them).
    asio::awaitable<bool> send_broadcast_texts(MirrorWebSocket& ws, std::shared_ptr<SessionShared> const& shared,
        std::chrono::milliseconds deadline, std::vector<std::shared_ptr<std::string const>> const& texts,
        std::string& wire)
    {
        std::size_t i = 0;
        while (i < texts.size()) {
            if (*texts[i] == mirror_close_all_text)
                co_return false;
            if (texts[i]->size() > gathered_text_max) {
                if (!co_await send_text(ws, shared, deadline, *texts[i]))
                    co_return false;
                ++i;
                continue;
            }
            wire.clear();
            while (i < texts.size() && texts[i]->size() <= gathered_text_max && *texts[i] != mirror_close_all_text
                && wire.size() < gathered_write_bytes)
                append_text_frame(wire, *texts[i++]);
            if (!co_await write_wire(ws, shared, deadline, wire))
                co_return false;
        }
        co_return true;
    }

    // One text message from the phone; the response to send, if any.
    asio::awaitable<std::optional<std::string>> handle_request(
        Incoming& message, MirrorHost& host, std::optional<MirrorHostContext> const& context)
    {
        auto text = message.view();
        // The parsed form is charged before it exists; a request that would not fit is refused
        // unread rather than let the phones together grow the host without bound.
        if (!message.charge.raise_to(parsed_size_estimate(text))) {
            ws_log()->warn("mirror ws: request too large for the shared buffer budget bytes={}", text.size());
            co_return mirror_failure_frame(nullptr, "BAD_REQUEST", "request too large");
        }
        auto frame = read_mirror_frame(text);
        if (!frame) {
            ws_log()->warn("mirror ws: {} error={}", frame.error().answer, frame.error().reason);
            co_return mirror_failure_frame(nullptr, "BAD_REQUEST", frame.error().answer);
        }
        if (!*frame)
            co_return std::nullopt;
        auto& request = **frame;
        // Named first: g++ 12 mishandles temporaries made inside a co_await's arguments.
        AppHandle* app = nullptr;
        std::shared_ptr<SessionManager> session_manager;
        if (context) {
            app = context->app;
            session_manager = context->session_manager;
        }
        auto outcome = co_await dispatch_mirror_rpc(
            host, app, std::move(session_manager), std::move(request.method), std::move(request.params));
        if (!outcome)
            co_return mirror_failure_frame(request.id, outcome.error().code, outcome.error().message);
        co_return mirror_result_frame(request.id, *outcome);
    }

    std::string compact(nlohmann::json const& value)
    {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    asio::awaitable<nlohmann::json> hello_frame(MirrorHost& host, std::optional<MirrorHostContext> const& context)
    {
        auto status = mirror_status_snapshot(host);
        AppHandle* app = context ? context->app : nullptr;
        auto account = co_await mirror_account_summary(app);
        bool tunnel = status.phase == MirrorPhase::waiting_tunnel || status.phase == MirrorPhase::live;
        co_return nlohmann::json { { "name", "mirror://hello" },
            { "payload",
                { { "account", std::move(account) }, { "connection", { { "clients", status.clients }, { "tunnel", tunnel } } },
                    { "hostVersion", PELMOR_GUI_VERSION }, { "protocol", 1 }, { "readOnly", status.read_only } } },
            { "type", "event" } };
    }

} // namespace

asio::awaitable<void> run_mirror_ws_client(MirrorWebSocket ws, std::shared_ptr<MirrorHost> host,
    std::optional<MirrorHostContext> context, std::uint64_t admitted_close_count)
{
    auto hub = host->shared_hub();
    // The admission counted this phone in already; it is counted out when the session ends.
    ws_log()->info("mirror: websocket client connected clients={}", hub->clients.load());
    auto deadline = host->config_snapshot().write_deadline;
    auto strand = co_await asio::this_coro::executor;
    auto shared = std::make_shared<SessionShared>(strand, hub, admitted_close_count);
    shared->socket = &beast::get_lowest_layer(ws).socket();
    {
        // A frame leaves as soon as it is written, never waiting for the phone's
        // acknowledgement of the last one; a burst leaves gathered in few writes instead.
        boost::system::error_code ignored;
        shared->socket->set_option(asio::ip::tcp::no_delay(true), ignored);
        // Writes straight from a sending thread must never wait on the phone.
        shared->socket->non_blocking(true, ignored);
    }
    auto events = hub->events.subscribe();
    // Every send rings the session straight from the sending thread; a close-all also ends
    // its connection on the spot, so the close wins over a frame the phone is not taking.
    // A session that is idle gets its frames written at once, on its strand: when the sending
    // thread is one of the pool's and the strand is free, by the sending thread itself.
    events.on_ready([strand, doorbell = shared->doorbell, parked = shared->parked, hub, admitted_close_count,
                        weak = std::weak_ptr<SessionShared>(shared)] {
        if (hub->events.close_all_count() != admitted_close_count) {
            asio::post(strand, [weak] {
                if (auto s = weak.lock())
                    s->close_socket();
            });
        } else if (parked->load(std::memory_order_relaxed)) {
            asio::dispatch(strand, [weak] {
                if (auto s = weak.lock())
                    write_ready_now(*s);
            });
            return;
        }
        (void)doorbell->try_send(boost::system::error_code {});
    });

    ws.next_layer().on_stream_write_done([weak = std::weak_ptr<SessionShared>(shared)] {
        if (auto s = weak.lock())
            s->wire_gate.cancel();
    });
    watch_writes(shared, std::max<std::chrono::milliseconds>(deadline / 4, std::chrono::milliseconds(20)));

    bool said_hello = false;
    try {
        auto hello = compact(co_await hello_frame(*host, context));
        // A close that came while the hello was made (the subscription was not yet there to
        // hear it, or the wake found no socket to close) is honoured here.
        if (!shared->close_requested())
            said_hello = co_await send_text(ws, shared, deadline, hello);
    } catch (...) {
        ws_log()->error("mirror ws: hello failed: {}", exception_text(std::current_exception()));
    }
    if (!said_hello) {
        shared->socket = nullptr;
        events = {};
        shared->count_out();
        co_return;
    }

    asio::co_spawn(strand, read_messages(ws, shared), [shared](std::exception_ptr) {
        shared->reader_done = true;
        if (shared->reader_error)
            shared->count_out();
        shared->ring();
    });

    // The broadcast texts taken for one round of writes, and the frames they make.
    std::vector<std::shared_ptr<std::string const>> ready;
    std::string wire;
    wire.reserve(gathered_write_bytes + gathered_text_max + 16);
    shared->ws = &ws;
    shared->events = &events;
    for (;;) {
        if (shared->ending || shared->close_requested())
            break;
        // What a direct write left comes first, in the order it was taken.
        if (!shared->direct_rest.empty()) {
            auto rest = std::exchange(shared->direct_rest, {});
            if (!co_await write_held_wire(ws, shared, deadline, rest))
                break;
            continue;
        }
        if (!shared->handed.empty()) {
            ready = std::exchange(shared->handed, {});
            if (!co_await send_broadcast_texts(ws, shared, deadline, ready, wire))
                break;
            continue;
        }
        ready.clear();
        if (events.try_receive_texts(ready, gathered_write_bytes) != 0) {
            if (!co_await send_broadcast_texts(ws, shared, deadline, ready, wire))
                break;
            continue;
        }
        if (auto item = events.try_receive()) {
            if (item->kind == MirrorBroadcastItem::Kind::closed)
                break;
            if (item->kind == MirrorBroadcastItem::Kind::lagged) {
                ws_log()->warn("mirror ws client lagged; dropped events skipped={}", item->skipped);
                // The phone cannot tell a gap from a quiet moment: it is told, and reads the
                // state it missed again.
                auto notice = compact({ { "name", "mirror://lagged" }, { "payload", { { "skipped", item->skipped } } },
                    { "type", "event" } });
                if (!co_await send_text(ws, shared, deadline, notice))
                    break;
                continue;
            }
            // A text that came between the two looks: the next round takes it with the rest.
            ready.assign(1, std::move(item->text));
            if (!co_await send_broadcast_texts(ws, shared, deadline, ready, wire))
                break;
            continue;
        }
        // Nothing more from the broadcast for now.
        if (!shared->inbox.empty()) {
            std::optional<std::string> answer;
            {
                // The request's bytes leave the budget at the end of this block, before the
                // answer waits on the phone.
                auto message = std::move(shared->inbox.front());
                shared->inbox.pop_front();
                shared->reader_gate.cancel();
                if (!message.text)
                    continue;
                try {
                    answer = co_await handle_request(message, *host, context);
                } catch (...) {
                    // One failed call must not end the phone's session.
                    ws_log()->error("mirror ws: request failed panic={}", exception_text(std::current_exception()));
                    answer = mirror_failure_frame(nullptr, "HOST_ERROR", "internal error");
                }
            }
            if (answer && !co_await send_text(ws, shared, deadline, *answer))
                break;
            continue;
        }
        if (shared->reader_done) {
            auto error = shared->reader_error;
            if (error && error != websocket::error::closed)
                ws_log()->debug("mirror ws recv error error={}", error.message());
            break;
        }
        shared->parked->store(true, std::memory_order_relaxed);
        co_await shared->wait_for_ring();
        shared->parked->store(false, std::memory_order_relaxed);
    }
    shared->ws = nullptr;
    shared->events = nullptr;

    // Close the socket under the reader, then wait for it to let go of the stream.
    shared->close_socket();
    while (!shared->reader_done) {
        co_await shared->wait_for_ring();
    }
    shared->socket = nullptr;
    shared->inbox.clear();
    events = {};
    ws_log()->info("mirror: websocket client disconnected clients={}", shared->count_out());
}

} // namespace pelmor
