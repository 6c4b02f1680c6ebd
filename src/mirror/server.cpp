#include "mirror/server.hpp"
#include "mirror/log.hpp"

#include "core/exception_text.hpp"
#include "core/executors.hpp"
#include "foundation/logging/logging.hpp"
#include "mirror/http.hpp"
#include "mirror/ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <mutex>

namespace pelmor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A request that sends nothing for this long loses its connection; a phone's WebSocket has
// no such limit once upgraded.
static constexpr auto idle_request_limit = std::chrono::seconds(60);

namespace {

    // One HTTP connection as the server's stop sees it; touched only on the connection's strand.
    struct ConnectionControl {
        asio::any_io_executor strand;
        beast::tcp_stream* stream = nullptr;
        bool waiting_for_request = false;
        bool stop = false;
    };

    struct Server {
        MirrorServerState state;
        asio::strand<asio::any_io_executor> strand;
        tcp::acceptor acceptor;
        std::mutex mutex;
        std::uint64_t next_connection = 0;
        std::map<std::uint64_t, std::weak_ptr<ConnectionControl>> connections;

        Server(MirrorServerState s, asio::strand<asio::any_io_executor> st)
            : state(std::move(s))
            , strand(st)
            , acceptor(st)
        {
        }

        // Ends accepting and lets every connection finish the answer it is writing; those
        // waiting for a request end at once. Upgraded phones are no longer counted here: the
        // host ends them through the close-all broadcast.
        void stop()
        {
            asio::post(strand, [this, self = keep_alive.lock()] {
                boost::system::error_code ignored;
                acceptor.close(ignored);
            });
            std::vector<std::shared_ptr<ConnectionControl>> open;
            {
                std::lock_guard lock(mutex);
                for (auto& [id, weak] : connections)
                    if (auto control = weak.lock())
                        open.push_back(std::move(control));
            }
            for (auto& control : open)
                asio::post(control->strand, [control] {
                    control->stop = true;
                    if (control->waiting_for_request && control->stream) {
                        boost::system::error_code ignored;
                        control->stream->socket().cancel(ignored);
                    }
                });
        }

        std::weak_ptr<Server> keep_alive;
    };

    void configure_websocket(MirrorWebSocket& ws)
    {
        ws.read_message_max(mirror_ws_message_max);
        ws.write_buffer_bytes(128 * 1024);
        websocket::stream_base::timeout timeout {};
        timeout.handshake_timeout = std::chrono::seconds(30);
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws.set_option(timeout);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.erase(http::field::server); }));
    }

    asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, tcp::socket socket)
    {
        auto control = std::make_shared<ConnectionControl>();
        control->strand = co_await asio::this_coro::executor;
        std::uint64_t id;
        {
            std::lock_guard lock(server->mutex);
            id = server->next_connection++;
            server->connections[id] = control;
        }
        auto forget = [&] {
            control->stream = nullptr;
            std::lock_guard lock(server->mutex);
            server->connections.erase(id);
        };
        beast::tcp_stream stream(std::move(socket));
        control->stream = &stream;
        beast::flat_buffer buffer;
        for (;;) {
            if (control->stop)
                break;
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(64 * 1024);
            control->waiting_for_request = true;
            stream.expires_after(idle_request_limit);
            auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, nothrow_awaitable);
            control->waiting_for_request = false;
            if (read_error)
                break;
            auto request = parser.release();
            auto outcome = route_mirror_request(server->state, request);
            if (auto* admission = std::get_if<MirrorWsAdmission>(&outcome)) {
                forget();
                auto host = server->state.host;
                auto context = std::move(admission->context);
                server.reset();
                stream.expires_never();
                MirrorWebSocket ws(std::move(stream));
                configure_websocket(ws);
                auto [accept_error] = co_await ws.async_accept(request, nothrow_awaitable);
                if (accept_error) {
                    host->hub().remove_client(); // the phone went away before its session began
                    co_return;
                }
                co_await run_mirror_ws_client(std::move(ws), std::move(host), std::move(context));
                co_return;
            }
            auto& response = std::get<MirrorResponse>(outcome);
            if (control->stop)
                response.keep_alive(false);
            stream.expires_after(idle_request_limit);
            auto [write_error, write_bytes] = co_await http::async_write(stream, response, nothrow_awaitable);
            if (write_error || !response.keep_alive())
                break;
        }
        forget();
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void log_escape(std::string_view what, std::exception_ptr error)
    {
        if (error)
            mirror_http_log()->error("{} ended with an exception: {}", what, exception_text(error));
    }

    asio::awaitable<void> accept_loop(std::shared_ptr<Server> server)
    {
        for (;;) {
            auto [error, socket]
                = co_await server->acceptor.async_accept(asio::make_strand(runtime_executor()), nothrow_awaitable);
            if (error) {
                if (!server->acceptor.is_open() || error == asio::error::operation_aborted)
                    break;
                // Out of descriptors and the like: keep serving the phones already connected.
                mirror_http_log()->warn("mirror http accept failed error={}", error.message());
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(nothrow_awaitable);
                continue;
            }
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve_connection(server, std::move(socket)),
                [](std::exception_ptr e) { log_escape("mirror http connection", e); });
        }
        mirror_http_log()->info("mirror http server stopped");
    }

} // namespace

Result<MirrorServerBinding> bind_mirror_server(std::string dist, std::shared_ptr<MirrorHost> host, std::uint16_t port)
{
    auto server = std::make_shared<Server>(
        MirrorServerState { std::move(dist), std::move(host) }, asio::make_strand(runtime_executor()));
    server->keep_alive = server;
    auto address = "127.0.0.1:" + std::to_string(port);
    boost::system::error_code error;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    server->acceptor.open(endpoint.protocol(), error);
    if (!error)
        server->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        server->acceptor.bind(endpoint, error);
    if (!error)
        server->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return fail(Errc::failed, "mirror bind " + address + ": " + error.message());
    auto local = server->acceptor.local_endpoint(error);
    if (error)
        return fail(Errc::failed, "mirror local_addr: " + error.message());
    asio::co_spawn(server->strand, accept_loop(server), [](std::exception_ptr e) { log_escape("mirror http server", e); });
    mirror_http_log()->info("mirror http listening on 127.0.0.1 port={}", local.port());
    return MirrorServerBinding { local.port(), MirrorStopSignal([server] { server->stop(); }) };
}

} // namespace pelmor
