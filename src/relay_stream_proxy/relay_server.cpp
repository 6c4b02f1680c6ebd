#include "relay_stream_proxy/relay_server.hpp"

#include "agent/config/provider_config.hpp"
#include "agent/config/provider_tables.hpp"
#include "agent/config/providers.hpp"
#include "core/executors.hpp"
#include "foundation/http/http_client.hpp"
#include "foundation/logging/log_text.hpp"
#include "foundation/logging/logging.hpp"
#include "relay_stream_proxy/sse_sanitizer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace pelmor::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

    auto relay_log()
    {
        return logging::logger("relay_stream_proxy");
    }

    std::mutex& relay_limits_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    RelayLimits& relay_limits_value()
    {
        static RelayLimits limits;
        return limits;
    }

    struct RelayListener {
        tcp::acceptor acceptor;
        std::uint16_t port { 0 };
        explicit RelayListener(asio::any_io_executor executor)
            : acceptor(std::move(executor))
        {
        }
    };

    std::atomic<std::uint16_t> relay_port_value { 0 };
    std::atomic<std::size_t> relay_exchanges_running { 0 };

    std::mutex& relay_start_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    // The listener of the running relay; guarded by relay_start_mutex.
    std::shared_ptr<RelayListener>& relay_listener()
    {
        static std::shared_ptr<RelayListener> listener;
        return listener;
    }

    struct RelayFailure {
        std::string message;
    };

    // Whether `url` would reach this relay itself: its host resolves to 127.0.0.1 (written in
    // any form: 127.1, a v4-mapped IPv6 address, localhost, the unspecified address) and its
    // port is the relay's. Only a URL on the relay's port is resolved at all.
    bool relay_target_is_self(std::string const& url, std::uint16_t relay_port)
    {
        auto origin = parse_url_origin(url);
        if (!origin || origin->port != std::to_string(relay_port))
            return false;
        auto host = origin->host;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        asio::io_context io;
        tcp::resolver resolver(io);
        boost::system::error_code error;
        auto found = resolver.resolve(host, origin->port, error);
        if (error)
            return false;
        for (auto const& entry : found) {
            auto address = entry.endpoint().address();
            if (address.is_v6() && address.to_v6().is_v4_mapped())
                address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
            if (address.is_unspecified())
                return true;
            if (address.is_v4() && address.to_v4() == asio::ip::address_v4::loopback())
                return true;
        }
        return false;
    }

    std::string relay_visible_ascii(std::optional<std::string> const& value)
    {
        if (!value)
            return {};
        for (unsigned char c : *value)
            if (c < 0x20 || c > 0x7E)
                return {};
        return *value;
    }

    using RelayRequestParser = http::request_parser<http::string_body>;

    // The provider's whole answer with its status and type, ready to write.
    std::string relay_whole_answer(int status, std::string const& type, std::string body, unsigned version,
        bool keep_alive)
    {
        http::response<http::string_body> response;
        response.version(version);
        response.result(static_cast<unsigned>(status));
        response.set(http::field::content_type, type);
        response.body() = std::move(body);
        response.keep_alive(keep_alive);
        response.prepare_payload();
        std::ostringstream wire;
        wire << response;
        return std::move(wire).str();
    }

    // The head of a streamed answer: the provider's status, the event-stream type, chunked for
    // an HTTP/1.1 client. An HTTP/1.0 client knows no chunks: its stream ends with the
    // connection.
    std::string relay_stream_head(int status, unsigned version, bool keep_alive)
    {
        http::response<http::empty_body> response;
        response.version(version);
        response.result(static_cast<unsigned>(status));
        response.set(http::field::content_type, "text/event-stream");
        response.set(http::field::cache_control, "no-cache");
        response.keep_alive(keep_alive && version >= 11);
        response.chunked(version >= 11);
        std::ostringstream wire;
        wire << response.base();
        return std::move(wire).str();
    }

    asio::awaitable<bool> relay_write_error(beast::tcp_stream& stream, unsigned version, std::string const* text,
        bool keep_alive)
    {
        auto const& message = *text;
        relay_log()->warn("proxy error: {}", logging::log_text(message));
        http::response<http::string_body> response { http::status::bad_gateway, version };
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = relay_error_record(message);
        response.keep_alive(keep_alive);
        response.prepare_payload();
        stream.expires_after(std::chrono::seconds(30));
        auto [error, written] = co_await http::async_write(stream, response, nothrow_awaitable);
        co_return !error && keep_alive;
    }

    // How a relayed exchange ended, for the connection's coroutine: a failure of the relay to
    // answer with the error record, a whole answer to write, or a stream already written.
    struct RelayOutcome {
        enum class Kind : std::uint8_t { error, whole, streamed } kind { Kind::error };
        std::string text; // the error's message, or the whole body
        int status { 0 };
        std::string content_type;
        bool connection_usable { false }; // streamed: the client read it all
    };

    // One exchange with the provider, driven on the connection's own strand: libcurl's sockets
    // are watched by the same loop that writes to the client, so each turn of reading the
    // provider is cleaned and written out in that turn, with no other thread in between. While
    // a write is on its way, what the next turns bring is gathered; once that passes
    // `pause_bytes` the provider is not read until the client has taken the write, so a client
    // that reads slowly slows the provider down and nothing piles up.
    class RelayForward : public std::enable_shared_from_this<RelayForward> {
    public:
        static constexpr std::size_t pause_bytes = 256 * 1024;
        static constexpr std::size_t write_bytes = 64 * 1024;

        RelayForward(beast::tcp_stream& stream, unsigned version, bool keep_alive, RelayLimits limits)
            : m_stream(stream)
            , m_version(version)
            , m_keep_alive(keep_alive)
            , m_limits(limits)
            , m_sanitizer(limits.max_event)
        {
        }

        // Sends `request`; `finish` gets the outcome once, when nothing is being written.
        void start(HttpRequest request, std::function<void(RelayOutcome)> finish)
        {
            m_finish = std::move(finish);
            auto options = default_http_client_options("");
            options.total_timeout = m_limits.upstream_time_limit;
            HttpStreamHandlers handlers;
            handlers.on_head = [this](HttpResponse const& head) { return on_head(head); };
            handlers.on_chunk = [this](std::string_view chunk) { return on_chunk(chunk); };
            handlers.on_chunks_read = [this] { flush(); };
            auto weak = weak_from_this();
            m_exchange.emplace(m_stream.get_executor(), std::move(options), std::move(request),
                std::numeric_limits<std::uint64_t>::max(), std::move(handlers),
                [weak](Result<HttpResponse> answered) {
                    if (auto self = weak.lock())
                        self->on_done(std::move(answered));
                });
            if (m_finish) // not already ended (a request that failed at once)
                watch_client();
        }

    private:
        // A client that closes its connection while the provider is silent (a slow first token,
        // keep-alive records that are all dropped, a whole answer still being made) is noticed
        // here, not only by the next write: its exchange ends and the provider is not read on.
        void watch_client()
        {
            m_stream.socket().async_wait(tcp::socket::wait_read,
                [self = shared_from_this()](boost::system::error_code error) { self->on_client_readable(error); });
        }

        void on_client_readable(boost::system::error_code error)
        {
            if (error || !m_finish || m_client_gone)
                return;
            auto& socket = m_stream.socket();
            if (!socket.non_blocking())
                socket.non_blocking(true, error);
            char byte = 0;
            auto const seen = error ? 0 : socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
            if (seen > 0)
                return; // the client's next request: it waits in the socket until this exchange is done
            if (error == asio::error::would_block || error == asio::error::try_again
                || error == asio::error::interrupted) {
                watch_client();
                return;
            }
            // The end of the client's stream, or its reset.
            m_client_gone = true;
            if (m_exchange && !m_upstream_done)
                m_exchange->cancel();
            end_if_idle();
        }

        bool on_head(HttpResponse const& head)
        {
            m_type = relay_visible_ascii(head.header("content-type"));
            m_status = head.status;
            m_streaming = m_type.find("text/event-stream") != std::string::npos;
            m_head_seen = true;
            if (m_streaming) {
                // The client has the head at once, before the first event.
                m_wire_waiting = relay_stream_head(m_status, m_version, m_keep_alive);
                flush();
            }
            return true;
        }

        bool on_chunk(std::string_view chunk)
        {
            if (m_client_gone)
                return false;
            if (!m_streaming) {
                if (m_whole.size() + chunk.size() > m_limits.max_answer_body) {
                    m_over_cap = true;
                    return false;
                }
                m_whole.append(chunk);
                return true;
            }
            m_events.clear();
            bool const fits = m_sanitizer.feed(chunk, m_events);
            for (auto const& event : m_events)
                m_batch += event;
            if (!fits) {
                m_overflowed = true;
                return false;
            }
            if (!m_writing && m_batch.size() >= write_bytes)
                flush(); // a long turn of reading goes out as it goes
            else if (m_writing && m_batch.size() >= pause_bytes && m_exchange)
                m_exchange->pause_reading();
            return true;
        }

        void on_done(Result<HttpResponse> answered)
        {
            m_upstream_done = true;
            if (m_client_gone) {
                end_if_idle();
                return;
            }
            if (!m_head_seen) {
                auto message = answered ? std::string("no answer") : answered.error().message;
                end({ .text = "upstream: " + message });
                return;
            }
            if (m_streaming) {
                if (!answered && !m_overflowed)
                    relay_log()->warn("upstream stream: {}", logging::log_text(answered.error().message));
                m_events.clear();
                m_sanitizer.finish(m_events);
                for (auto const& event : m_events)
                    m_batch += event;
                m_stream_ended = true;
                flush();
                return;
            }
            if (m_over_cap) {
                end({ .text = "upstream body: response body exceeds " + std::to_string(m_limits.max_answer_body)
                        + " bytes" });
                return;
            }
            if (!answered) {
                end({ .text = "upstream body: " + answered.error().message });
                return;
            }
            end({ .kind = RelayOutcome::Kind::whole,
                .text = std::move(m_whole),
                .status = m_status,
                .content_type = m_type });
        }

        // Whatever is waiting goes out as one write: the head, the gathered events as one chunk,
        // the last chunk once the provider's stream has ended.
        void flush()
        {
            if (m_writing || m_client_gone || !m_streaming)
                return;
            m_wire = std::move(m_wire_waiting);
            m_wire_waiting.clear();
            bool const chunked = m_version >= 11;
            if (!m_batch.empty()) {
                if (chunked) {
                    char size[32];
                    auto written = std::snprintf(size, sizeof size, "%zx\r\n", m_batch.size());
                    m_wire.append(size, static_cast<std::size_t>(written));
                }
                m_wire += m_batch;
                if (chunked)
                    m_wire += "\r\n";
                m_batch.clear();
            }
            bool const last = m_stream_ended && !m_last_written;
            if (last) {
                if (chunked)
                    m_wire += "0\r\n\r\n";
                m_last_written = true;
            }
            if (m_wire.empty()) {
                end_if_idle();
                return;
            }
            // What the socket takes at once is written here, in this turn; only the rest waits
            // for the socket (an asynchronous write would hand its completion to another turn,
            // often another thread, for every event).
            auto& socket = m_stream.socket();
            boost::system::error_code error;
            if (!socket.non_blocking())
                socket.non_blocking(true, error);
            std::size_t sent = error ? 0 : socket.write_some(asio::buffer(m_wire), error);
            if (error && error != asio::error::would_block && error != asio::error::try_again) {
                on_written(error);
                return;
            }
            if (sent == m_wire.size()) {
                m_wire.clear();
                on_written({});
                return;
            }
            m_wire.erase(0, sent);
            m_writing = true;
            m_stream.expires_after(std::chrono::seconds(600));
            asio::async_write(m_stream, asio::buffer(m_wire),
                [self = shared_from_this()](boost::system::error_code error, std::size_t) { self->on_written(error); });
        }

        void on_written(boost::system::error_code error)
        {
            m_writing = false;
            if (error) {
                // The client has gone: the provider is not read any further.
                m_client_gone = true;
                if (m_exchange && !m_upstream_done)
                    m_exchange->cancel();
                end_if_idle();
                return;
            }
            if (m_exchange && !m_upstream_done)
                m_exchange->resume_reading();
            flush();
        }

        // A stream's end, once the provider has finished and the last write is done.
        void end_if_idle()
        {
            if (m_writing || !m_upstream_done)
                return;
            if (!m_client_gone && !m_last_written)
                return;
            // An HTTP/1.0 stream has no end but the connection's.
            end({ .kind = RelayOutcome::Kind::streamed, .connection_usable = !m_client_gone && m_version >= 11 });
        }

        void end(RelayOutcome outcome)
        {
            if (auto finish = std::exchange(m_finish, nullptr)) {
                // Nothing else waits on the socket now; the connection reads its next request.
                boost::system::error_code ignored;
                m_stream.socket().cancel(ignored);
                finish(std::move(outcome));
            }
        }

        beast::tcp_stream& m_stream;
        unsigned m_version;
        bool m_keep_alive;
        RelayLimits m_limits;
        SseSanitizer m_sanitizer;
        std::optional<HttpLoopExchange> m_exchange;
        std::function<void(RelayOutcome)> m_finish;

        bool m_head_seen { false };
        bool m_streaming { false };
        int m_status { 0 };
        std::string m_type;
        std::string m_whole;
        bool m_over_cap { false };
        bool m_overflowed { false };
        std::vector<std::string> m_events;
        std::string m_batch; // cleaned events not yet written
        std::string m_wire_waiting; // the stream's head until the first write
        std::string m_wire; // the write on its way
        bool m_writing { false };
        bool m_upstream_done { false };
        bool m_stream_ended { false };
        bool m_last_written { false };
        bool m_client_gone { false };
    };

    // Runs one exchange and resumes once it has ended. Like the other coroutines here it takes
    // no parameter that has a destructor (GCC 12 destroys such a parameter of an awaited
    // coroutine call one time too many).
    asio::awaitable<RelayOutcome> relay_forward(RelayForward* forward, HttpRequest* request)
    {
        co_return co_await await_callback<RelayOutcome>(
            [forward, request](auto finish) { forward->start(std::move(*request), std::move(finish)); });
    }

    // The upstream of provider `id` from config.toml, or the failure's message.
    std::variant<std::string, RelayFailure> relay_find_upstream(std::string const& id)
    {
        // The configuration's own reader: a file that is not a regular one (a FIFO is never
        // waited on), too large or not UTF-8 reads as the empty text.
        auto tables = parse_model_tables(read_to_string_or_empty(agent_home_config_path()));
        auto table = std::ranges::find_if(tables, [&](ModelTable const& t) { return t.id == id; });
        if (table == tables.end())
            return RelayFailure { "unknown provider `" + id + "` for proxy" };
        auto upstream = upstream_base_url(table->keys);
        if (upstream.empty())
            return RelayFailure { "provider `" + id + "` has no upstream base_url" };
        if (is_local_relay_url(upstream))
            return RelayFailure { "provider `" + id + "` missing app_upstream_base_url" };
        return upstream;
    }

    // One request on the connection; true when the connection may carry another.
    asio::awaitable<bool> relay_one(beast::tcp_stream& stream, beast::flat_buffer& buffer, RelayRequestParser& parser)
    {
        auto const& head = parser.get();
        auto const version = head.version();
        bool const keep_alive = head.keep_alive();
        // Until its body has been read, an answer ends the connection: the unread body would
        // be taken for the next request.
        std::string failure;
        auto fail_early = [&](std::string message) {
            failure = std::move(message);
            return relay_write_error(stream, version, &failure, keep_alive && parser.is_done());
        };
        std::string target(head.target());
        auto query_at = target.find('?');
        std::string path = target.substr(0, query_at);
        if (path.empty())
            path = "/";
        if (!path.starts_with("/r/"))
            co_return co_await fail_early("expected /r/{provider}/… got " + path);
        auto after = std::string_view(path).substr(3);
        auto slash = after.find('/');
        if (slash == std::string_view::npos)
            co_return co_await fail_early("missing provider id in path");
        std::string id(after.substr(0, slash));
        std::string_view tail = after.substr(slash + 1);
        if (tail.starts_with("v1/"))
            tail.remove_prefix(3);
        else if (tail.starts_with("v1"))
            tail.remove_prefix(2);

        // The job takes the id by reference: the id lives in this frame until the job is done (a
        // job holding a copy of it trips GCC 12's coroutine code, which frees the copy twice).
        auto found = co_await run_blocking([&id] { return relay_find_upstream(id); });
        if (!found)
            co_return co_await fail_early(found.error().message);
        if (auto* failure = std::get_if<RelayFailure>(&*found))
            co_return co_await fail_early(failure->message);
        std::string upstream = std::get<std::string>(*found);

        while (!upstream.empty() && upstream.back() == '/')
            upstream.pop_back();
        while (!tail.empty() && tail.front() == '/')
            tail.remove_prefix(1);
        std::string url = tail.empty() ? upstream : upstream + "/" + std::string(tail);
        if (query_at != std::string::npos)
            url += target.substr(query_at);

        if (!parser.is_done()) {
            if (beast::iequals(head[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go_on { http::status::continue_, version };
                stream.expires_after(std::chrono::seconds(30));
                auto [error, n] = co_await http::async_write(stream, go_on, nothrow_awaitable);
                if (error)
                    co_return false;
            }
            stream.expires_after(std::chrono::seconds(120));
            auto [error, n] = co_await http::async_read(stream, buffer, parser, nothrow_awaitable);
            if (error) {
                failure = "read body: " + error.message();
                co_await relay_write_error(stream, version, &failure, false);
                co_return false;
            }
        }
        auto request_head = parser.release();

        HttpRequest request;
        request.url = url;
        request.method_name = std::string(request_head.method_string());
        std::vector<std::pair<std::string, std::string>> headers;
        std::unordered_map<std::string, std::size_t> seen;
        for (auto const& field : request_head) {
            std::string name(field.name_string());
            std::string lower = name;
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower == "host" || lower == "connection" || lower == "content-length" || lower == "accept-encoding"
                || lower == "transfer-encoding")
                continue;
            // A name given twice goes once, with its last value.
            if (auto earlier = seen.find(lower); earlier != seen.end()) {
                headers[earlier->second].second = std::string(field.value());
                continue;
            }
            seen.emplace(lower, headers.size());
            headers.emplace_back(std::move(name), std::string(field.value()));
        }
        request.headers = std::move(headers);
        if (!request_head.body().empty())
            request.body = HttpRawBody { "", std::move(request_head.body()) };

        auto limits = relay_limits();
        if (relay_exchanges_running.fetch_add(1) >= limits.max_exchanges) {
            relay_exchanges_running.fetch_sub(1);
            failure = "relay busy: too many requests at once";
            co_return co_await relay_write_error(stream, version, &failure, keep_alive);
        }
        struct Running {
            ~Running() { relay_exchanges_running.fetch_sub(1); }
        } running;
        // Resolving a name may wait: it runs on the blocking pool. (The job takes the URL by
        // reference; it lives in this frame until the job is done.)
        auto const relay_port = relay_proxy_port();
        auto self_loop = co_await run_blocking([&url, relay_port] { return relay_target_is_self(url, relay_port); });
        if (self_loop && *self_loop) {
            failure = "provider `" + id + "` upstream points at the relay itself";
            co_return co_await relay_write_error(stream, version, &failure, keep_alive);
        }

        // The exchange and its outcome live on the heap: GCC 12 destroys some coroutine locals
        // and temporaries that span a suspension twice.
        auto forward = std::make_shared<RelayForward>(stream, version, keep_alive, limits);
        auto outcome = std::make_shared<RelayOutcome>(co_await relay_forward(forward.get(), &request));
        switch (outcome->kind) {
        case RelayOutcome::Kind::error:
            co_return co_await relay_write_error(stream, version, &outcome->text, keep_alive);
        case RelayOutcome::Kind::whole: {
            outcome->text = relay_whole_answer(
                outcome->status, outcome->content_type, std::move(outcome->text), version, keep_alive);
            stream.expires_after(std::chrono::seconds(600));
            auto [error, n] = co_await asio::async_write(stream, asio::buffer(outcome->text), nothrow_awaitable);
            co_return !error && keep_alive;
        }
        case RelayOutcome::Kind::streamed:
            break;
        }
        co_return outcome->connection_usable && keep_alive;
    }

    asio::awaitable<void> relay_connection(tcp::socket socket)
    {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            stream.expires_after(std::chrono::seconds(120));
            RelayRequestParser parser;
            parser.body_limit(relay_limits().max_request_body);
            parser.header_limit(256 * 1024);
            auto [error, n] = co_await http::async_read_header(stream, buffer, parser, nothrow_awaitable);
            if (error == http::error::body_limit) {
                // A declared length over the limit is refused before a byte of the body is read.
                std::string failure = "read body: " + error.message();
                co_await relay_write_error(stream, 11, &failure, false);
                break;
            }
            if (error)
                break;
            if (!co_await relay_one(stream, buffer, parser))
                break;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Whatever the client still sends (the rest of a refused body) is read and dropped for a
        // moment, so the answer is not cut by a reset.
        stream.expires_after(std::chrono::seconds(1));
        std::array<char, 16 * 1024> sink {};
        for (;;) {
            auto [read_error, read] = co_await stream.async_read_some(asio::buffer(sink), nothrow_awaitable);
            if (read_error)
                break;
        }
    }

    asio::awaitable<void> relay_accept_loop(std::shared_ptr<RelayListener> listener)
    {
        bool failing = false;
        for (;;) {
            auto [error, socket] = co_await listener->acceptor.async_accept(
                asio::make_strand(runtime_executor()), nothrow_awaitable);
            if (error == asio::error::connection_aborted)
                continue;
            if (error == asio::error::operation_aborted || (error && !listener->acceptor.is_open()))
                break;
            if (error) {
                // Out of descriptors and the like: the waiting connection stays queued, so an
                // immediate retry would fail the same way. The relay waits and accepts again;
                // ending here would leave every relay URL in config.toml pointing at a port
                // nobody listens on for the rest of the run.
                if (!std::exchange(failing, true))
                    relay_log()->warn("accept paused: {}", error.message());
                asio::steady_timer pause(listener->acceptor.get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(nothrow_awaitable);
                continue;
            }
            failing = false;
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, relay_connection(std::move(socket)), [](std::exception_ptr escaped) {
                if (escaped)
                    relay_log()->error("relay connection ended with an exception");
            });
        }
        // A relay that no longer accepts forgets its port: the next ensure starts it again.
        std::lock_guard lock(relay_start_mutex());
        if (relay_listener() == listener) {
            relay_listener().reset();
            relay_port_value.store(0);
        }
    }

} // namespace

void set_relay_limits(RelayLimits limits)
{
    std::lock_guard lock(relay_limits_mutex());
    relay_limits_value() = limits;
}

RelayLimits relay_limits()
{
    std::lock_guard lock(relay_limits_mutex());
    return relay_limits_value();
}

std::uint16_t relay_proxy_port()
{
    return relay_port_value.load();
}

Result<std::uint16_t> ensure_relay_stream_proxy()
{
    if (auto port = relay_port_value.load(); port != 0)
        return port;
    std::lock_guard lock(relay_start_mutex());
    if (auto port = relay_port_value.load(); port != 0)
        return port;
    auto listener = std::make_shared<RelayListener>(runtime_executor());
    boost::system::error_code error;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    listener->acceptor.open(endpoint.protocol(), error);
    if (!error)
        listener->acceptor.bind(endpoint, error);
    if (!error)
        listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return fail(Errc::io, "relay stream proxy bind: " + error.message());
    auto local = listener->acceptor.local_endpoint(error);
    if (error) {
        listener->acceptor.close(error);
        return fail(Errc::io, "relay stream proxy addr: " + error.message());
    }
    listener->port = local.port();
    relay_listener() = listener;
    relay_port_value.store(listener->port);
    asio::co_spawn(listener->acceptor.get_executor(), relay_accept_loop(listener), [](std::exception_ptr escaped) {
        if (escaped)
            relay_log()->error("serve error: the accept loop ended with an exception");
    });
    relay_log()->info("OpenAI stream-sanitize proxy on 127.0.0.1:{} port={}", listener->port, listener->port);
    return listener->port;
}

void close_relay_stream_proxy()
{
    std::shared_ptr<RelayListener> listener;
    {
        std::lock_guard lock(relay_start_mutex());
        listener = relay_listener();
    }
    if (!listener)
        return;
    asio::post(listener->acceptor.get_executor(), [listener] {
        beast::error_code ignored;
        listener->acceptor.close(ignored);
    });
    // The port is forgotten now, not when the loop notices: a caller may ensure at once.
    std::lock_guard lock(relay_start_mutex());
    if (relay_listener() == listener) {
        relay_listener().reset();
        relay_port_value.store(0);
    }
}

std::string relay_error_record(std::string_view message)
{
    return R"({"error":{"message":)" + nlohmann::json(std::string(message)).dump(-1, ' ', false,
               nlohmann::json::error_handler_t::replace)
        + R"(,"type":"proxy_error"}})";
}

} // namespace pelmor::relay
