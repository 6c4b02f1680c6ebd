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
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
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

    // ---- The hand-over between an upstream exchange and its connection ----------------------

    struct RelayItem {
        enum class Kind : std::uint8_t { head, chunk, whole, end, error } kind;
        int status { 0 };
        std::string text; // chunk or whole body, the error's message
        std::string content_type;
        bool stream { false };
    };

    // The upstream exchange runs on its own thread (a stream may last minutes) and hands its
    // items to the connection's coroutine through this pipe. The pipe holds a few items at
    // most: a client that reads slowly slows the upstream read down, nothing piles up.
    class RelayPipe {
    public:
        static constexpr std::size_t capacity = 32;

        // Blocks while the pipe is full; false once the connection has gone.
        bool push(RelayItem item)
        {
            std::function<void(bool)> wake;
            {
                std::unique_lock lock(m_mutex);
                m_space.wait(lock, [&] { return m_items.size() < capacity || m_closed; });
                if (m_closed)
                    return false;
                m_items.push_back(std::move(item));
                wake = std::exchange(m_wake, nullptr);
            }
            if (wake)
                wake(true);
            return true;
        }

        // The connection calls `wake` once an item is there (at once when one already is).
        void when_ready(std::function<void(bool)> wake)
        {
            {
                std::lock_guard lock(m_mutex);
                if (m_items.empty()) {
                    m_wake = std::move(wake);
                    return;
                }
            }
            wake(true);
        }

        std::deque<RelayItem> take_all()
        {
            std::deque<RelayItem> items;
            {
                std::lock_guard lock(m_mutex);
                items.swap(m_items);
            }
            m_space.notify_all();
            return items;
        }

        // The connection has gone: the exchange stops at its next step.
        void close()
        {
            {
                std::lock_guard lock(m_mutex);
                m_closed = true;
                m_items.clear();
            }
            m_space.notify_all();
            m_cancel->cancel();
        }

        [[nodiscard]] bool closed() const
        {
            std::lock_guard lock(m_mutex);
            return m_closed;
        }

        [[nodiscard]] std::shared_ptr<HttpCancel> const& cancel() const { return m_cancel; }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_space;
        std::deque<RelayItem> m_items;
        std::function<void(bool)> m_wake;
        bool m_closed { false };
        std::shared_ptr<HttpCancel> m_cancel = std::make_shared<HttpCancel>();
    };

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

    // One exchange with the provider, on its own thread; every outcome goes into the pipe.
    void run_relay_exchange(std::shared_ptr<RelayPipe> pipe, HttpRequest request, std::string provider_id,
        std::uint16_t relay_port, RelayLimits limits)
    {
        struct Running {
            ~Running() { relay_exchanges_running.fetch_sub(1); }
        } running;
        if (relay_target_is_self(request.url, relay_port)) {
            pipe->push({ .kind = RelayItem::Kind::error,
                .text = "provider `" + provider_id + "` upstream points at the relay itself" });
            return;
        }
        auto options = default_http_client_options("");
        options.total_timeout = limits.upstream_time_limit;
        request.cancel = pipe->cancel();

        bool head_sent = false;
        bool stream = false;
        bool over_cap = false;
        bool overflowed = false;
        std::string whole;
        SseSanitizer sanitizer(limits.max_event);
        std::vector<std::string> out;
        // The events that one turn of reading the provider completed go over as one item: one
        // hand-over (and one wake of the connection) per turn, not per event or per chunk; a
        // turn that brings more than 64 KiB hands over as it goes.
        constexpr std::size_t hand_over_bytes = 64 * 1024;
        std::size_t waiting = 0;
        auto send_out = [&] {
            if (out.empty())
                return true;
            std::string joined;
            joined.reserve(waiting);
            for (auto const& piece : out)
                joined += piece;
            out.clear();
            waiting = 0;
            return pipe->push({ .kind = RelayItem::Kind::chunk, .text = std::move(joined) });
        };
        HttpStreamHandlers handlers;
        handlers.on_head = [&](HttpResponse const& head) {
            auto type = relay_visible_ascii(head.header("content-type"));
            stream = type.find("text/event-stream") != std::string::npos;
            head_sent = true;
            return pipe->push(
                { .kind = RelayItem::Kind::head, .status = head.status, .content_type = type, .stream = stream });
        };
        handlers.on_chunk = [&](std::string_view chunk) {
            if (!stream) {
                if (whole.size() + chunk.size() > limits.max_answer_body) {
                    over_cap = true;
                    return false;
                }
                whole.append(chunk);
                return true;
            }
            auto const before = out.size();
            if (!sanitizer.feed(chunk, out)) {
                overflowed = true;
                send_out();
                return false;
            }
            for (auto i = before; i < out.size(); ++i)
                waiting += out[i].size();
            if (waiting >= hand_over_bytes)
                return send_out();
            return !pipe->closed();
        };
        handlers.on_chunks_read = [&] {
            if (stream)
                (void)send_out();
        };
        auto answered = http_send_streamed(options, request, std::numeric_limits<std::uint64_t>::max(), handlers);
        if (pipe->closed())
            return;
        if (!head_sent) {
            auto message = answered ? std::string("no answer") : answered.error().message;
            pipe->push({ .kind = RelayItem::Kind::error, .text = "upstream: " + message });
            return;
        }
        if (stream) {
            if (!answered && !overflowed)
                relay_log()->warn("upstream stream: {}", logging::log_text(answered.error().message));
            sanitizer.finish(out);
            if (send_out())
                pipe->push({ .kind = RelayItem::Kind::end });
            return;
        }
        if (over_cap) {
            pipe->push({ .kind = RelayItem::Kind::error,
                .text = "upstream body: response body exceeds " + std::to_string(limits.max_answer_body) + " bytes" });
            return;
        }
        if (!answered) {
            pipe->push({ .kind = RelayItem::Kind::error, .text = "upstream body: " + answered.error().message });
            return;
        }
        pipe->push({ .kind = RelayItem::Kind::whole, .text = std::move(whole) });
    }

    // ---- The relay's side of one connection -------------------------------------------------

    using RelayRequestParser = http::request_parser<http::string_body>;

    // Resumes once the exchange has items in the pipe. The coroutines here take no parameter
    // that has a destructor: GCC 12 destroys such a parameter of an awaited coroutine call one
    // time too many (a shared pointer freed under its holder, a string freed twice).
    asio::awaitable<void> relay_wait_items(RelayPipe* pipe)
    {
        co_await await_callback<bool>([pipe](auto wake) { pipe->when_ready(std::move(wake)); });
    }

    // One answer in the making: the items taken from the pipe and the bytes to write next.
    struct RelayReading {
        std::deque<RelayItem> items;
        RelayItem first { RelayItem::Kind::error };
        std::string wire;
        bool ended { false };
    };

    // The provider's whole answer with its status and type, ready to write.
    std::string relay_whole_answer(RelayReading& reading, unsigned version, bool keep_alive)
    {
        http::response<http::string_body> response;
        response.version(version);
        response.result(static_cast<unsigned>(reading.first.status));
        response.set(http::field::content_type, reading.first.content_type);
        response.body() = std::move(reading.items.front().text);
        response.keep_alive(keep_alive);
        response.prepare_payload();
        std::ostringstream wire;
        wire << response;
        return std::move(wire).str();
    }

    // The head of a streamed answer: the provider's status, the event-stream type, chunked.
    std::string relay_stream_head(int status, unsigned version, bool keep_alive)
    {
        http::response<http::empty_body> response;
        response.version(version);
        response.result(static_cast<unsigned>(status));
        response.set(http::field::content_type, "text/event-stream");
        response.set(http::field::cache_control, "no-cache");
        response.keep_alive(keep_alive);
        response.chunked(true);
        std::ostringstream wire;
        wire << response.base();
        return std::move(wire).str();
    }

    // Whatever is waiting goes out as one chunk (fewer writes under load, no delay), and the
    // last chunk once the stream has ended.
    void relay_next_chunk(RelayReading& reading)
    {
        std::string batch;
        for (auto& item : reading.items) {
            if (item.kind == RelayItem::Kind::chunk)
                batch += item.text;
            else
                reading.ended = true;
        }
        reading.items.clear();
        reading.wire.clear();
        if (!batch.empty()) {
            char size[32];
            auto written = std::snprintf(size, sizeof size, "%zx\r\n", batch.size());
            reading.wire.append(size, static_cast<std::size_t>(written));
            reading.wire += batch;
            reading.wire += "\r\n";
        }
        if (reading.ended)
            reading.wire += "0\r\n\r\n";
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

    // The upstream of provider `id` from config.toml, or the failure's message.
    std::variant<std::string, RelayFailure> relay_find_upstream(std::string const& id)
    {
        std::string text;
        {
            std::ifstream file(agent_home_config_path(), std::ios::binary);
            if (file) {
                std::ostringstream read;
                read << file.rdbuf();
                text = std::move(read).str();
            }
        }
        auto tables = parse_model_tables(text);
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
        auto pipe = std::make_shared<RelayPipe>();
        std::thread(run_relay_exchange, pipe, std::move(request), id, relay_proxy_port(), limits).detach();
        struct CloseOnExit {
            std::shared_ptr<RelayPipe> pipe;
            ~CloseOnExit() { pipe->close(); }
        } close_on_exit { pipe };

        // What the exchange handed over lives on the heap and is worked on by plain functions:
        // GCC 12 destroys some coroutine locals and temporaries that span a suspension twice.
        auto reading = std::make_shared<RelayReading>();
        co_await relay_wait_items(pipe.get());
        reading->items = pipe->take_all();
        reading->first = std::move(reading->items.front());
        reading->items.pop_front();
        if (reading->first.kind == RelayItem::Kind::error)
            co_return co_await relay_write_error(stream, version, &reading->first.text, keep_alive);

        if (!reading->first.stream) {
            // The whole body, or the failure to read it.
            while (reading->items.empty()) {
                co_await relay_wait_items(pipe.get());
                reading->items = pipe->take_all();
            }
            if (reading->items.front().kind == RelayItem::Kind::error)
                co_return co_await relay_write_error(stream, version, &reading->items.front().text, keep_alive);
            reading->wire = relay_whole_answer(*reading, version, keep_alive);
            stream.expires_after(std::chrono::seconds(600));
            auto [error, n] = co_await asio::async_write(stream, asio::buffer(reading->wire), nothrow_awaitable);
            co_return !error && keep_alive;
        }

        reading->wire = relay_stream_head(reading->first.status, version, keep_alive);
        for (;;) {
            stream.expires_after(std::chrono::seconds(600));
            if (!reading->wire.empty()) {
                auto [error, n] = co_await asio::async_write(stream, asio::buffer(reading->wire), nothrow_awaitable);
                if (error)
                    co_return false;
            }
            if (reading->ended)
                break;
            while (reading->items.empty()) {
                co_await relay_wait_items(pipe.get());
                reading->items = pipe->take_all();
            }
            relay_next_chunk(*reading);
        }
        co_return keep_alive;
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
        for (;;) {
            auto [error, socket] = co_await listener->acceptor.async_accept(
                asio::make_strand(runtime_executor()), nothrow_awaitable);
            if (error == asio::error::connection_aborted)
                continue;
            if (error) {
                if (error != asio::error::operation_aborted)
                    relay_log()->error("serve error: {}", error.message());
                break;
            }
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
