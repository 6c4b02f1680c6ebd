#include "mirror/ws.hpp"
#include "core/executors.hpp"

#include "core/exception_text.hpp"
#include "foundation/logging/logging.hpp"
#include "mirror/frames.hpp"
#include "mirror/rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <nlohmann/json.hpp>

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

    struct Incoming {
        bool text = false;
        std::string bytes;
    };

    // What the session's loop and its reader share, all on the connection's strand. The
    // doorbell wakes the loop when the broadcast or the reader has something; `rung` keeps a
    // ring that came while the loop was busy.
    struct SessionShared {
        explicit SessionShared(asio::any_io_executor strand)
            : doorbell(strand)
            , reader_gate(strand)
        {
        }
        asio::steady_timer doorbell;
        asio::steady_timer reader_gate;
        bool rung = false;
        std::deque<Incoming> inbox;
        bool reader_done = false;
        bool ending = false;
        boost::system::error_code reader_error;

        void ring()
        {
            rung = true;
            doorbell.cancel();
        }
    };

    std::string compact(nlohmann::json const& value)
    {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    // Reads whole messages ahead of the loop, one at a time: the next read starts only when
    // the loop has taken the last message, so a busy phone waits in its connection.
    asio::awaitable<void> read_messages(MirrorWebSocket& ws, std::shared_ptr<SessionShared> shared)
    {
        for (;;) {
            beast::flat_buffer buffer;
            auto [error, bytes] = co_await ws.async_read(buffer, nothrow_awaitable);
            if (error) {
                shared->reader_error = error;
                break;
            }
            shared->inbox.push_back({ ws.got_text(), beast::buffers_to_string(buffer.data()) });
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

    asio::awaitable<bool> send_text(MirrorWebSocket& ws, std::string_view text)
    {
        ws.text(true);
        auto [error, bytes] = co_await ws.async_write(asio::buffer(text.data(), text.size()), nothrow_awaitable);
        co_return !error;
    }

    nlohmann::json failure(nlohmann::json id, std::string code, std::string message)
    {
        return { { "code", std::move(code) }, { "error", std::move(message) }, { "id", std::move(id) }, { "ok", false },
            { "type", "res" } };
    }

    // One text message from the phone; the response to send, if any.
    asio::awaitable<std::optional<std::string>> handle_request(
        std::string const& text, MirrorHost& host, std::optional<MirrorHostContext> const& context)
    {
        auto frame = read_mirror_frame(text);
        if (!frame) {
            ws_log()->warn("mirror ws: invalid JSON error={}", frame.error().message);
            co_return compact(failure(nullptr, "BAD_REQUEST", "invalid JSON"));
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
        nlohmann::json response;
        if (!outcome)
            response = failure(std::move(request.id), outcome.error().code, outcome.error().message);
        else
            response = { { "id", std::move(request.id) }, { "ok", true }, { "result", std::move(*outcome) }, { "type", "res" } };
        co_return compact(response);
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
                    { "hostVersion", PELMOR_GUI_VERSION }, { "protocol", 1 } } },
            { "type", "event" } };
    }

} // namespace

asio::awaitable<void> run_mirror_ws_client(
    MirrorWebSocket ws, std::shared_ptr<MirrorHost> host, std::optional<MirrorHostContext> context)
{
    auto hub = host->shared_hub();
    // The admission counted this phone in already; it is counted out when the session ends.
    ws_log()->info("mirror: websocket client connected clients={}", hub->clients.load());
    auto strand = co_await asio::this_coro::executor;
    auto shared = std::make_shared<SessionShared>(strand);
    auto events = hub->events.subscribe();
    events.on_ready([strand, weak = std::weak_ptr<SessionShared>(shared)] {
        asio::post(strand, [weak] {
            if (auto s = weak.lock())
                s->ring();
        });
    });

    bool said_hello = false;
    try {
        auto hello = compact(co_await hello_frame(*host, context));
        said_hello = co_await send_text(ws, hello);
    } catch (...) {
        ws_log()->error("mirror ws: hello failed: {}", exception_text(std::current_exception()));
    }
    if (!said_hello) {
        events = {};
        hub->remove_client();
        co_return;
    }

    asio::co_spawn(strand, read_messages(ws, shared), [shared](std::exception_ptr) {
        shared->reader_done = true;
        shared->ring();
    });

    for (;;) {
        if (auto item = events.try_receive()) {
            if (item->kind == MirrorBroadcastItem::Kind::closed)
                break;
            if (item->kind == MirrorBroadcastItem::Kind::lagged) {
                ws_log()->warn("mirror ws client lagged; dropped events skipped={}", item->skipped);
                // The phone cannot tell a gap from a quiet moment: it is told, and reads the
                // state it missed again.
                auto notice = compact({ { "name", "mirror://lagged" }, { "payload", { { "skipped", item->skipped } } },
                    { "type", "event" } });
                if (!co_await send_text(ws, notice))
                    break;
                continue;
            }
            if (*item->text == mirror_close_all_text)
                break;
            if (!co_await send_text(ws, *item->text))
                break;
            continue;
        }
        if (!shared->inbox.empty()) {
            auto message = std::move(shared->inbox.front());
            shared->inbox.pop_front();
            shared->reader_gate.cancel();
            if (!message.text)
                continue;
            std::optional<std::string> answer;
            try {
                answer = co_await handle_request(message.bytes, *host, context);
            } catch (...) {
                // One failed call must not end the phone's session.
                ws_log()->error("mirror ws: request failed panic={}", exception_text(std::current_exception()));
                answer = compact(failure(nullptr, "HOST_ERROR", "internal error"));
            }
            if (answer && !co_await send_text(ws, *answer))
                break;
            continue;
        }
        if (shared->reader_done) {
            auto error = shared->reader_error;
            if (error && error != websocket::error::closed)
                ws_log()->debug("mirror ws recv error error={}", error.message());
            break;
        }
        if (!shared->rung) {
            shared->doorbell.expires_at(asio::steady_timer::time_point::max());
            co_await shared->doorbell.async_wait(nothrow_awaitable);
        }
        shared->rung = false;
    }

    // Close the socket under the reader, then wait for it to let go of the stream.
    shared->ending = true;
    shared->reader_gate.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
    while (!shared->reader_done) {
        shared->doorbell.expires_at(asio::steady_timer::time_point::max());
        if (!shared->rung)
            co_await shared->doorbell.async_wait(nothrow_awaitable);
        shared->rung = false;
    }
    events = {};
    ws_log()->info("mirror: websocket client disconnected clients={}", hub->remove_client());
}

} // namespace pelmor
