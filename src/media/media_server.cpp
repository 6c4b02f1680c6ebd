#include "media/media_server.hpp"

#include "core/base64.hpp"
#include "core/executors.hpp"
#include "core/percent_decode.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/desktop/media_server_endpoint.hpp"
#include "foundation/logging/log_text.hpp"
#include "foundation/logging/logging.hpp"
#include "media/detail/http_dates.hpp"
#include "media/file_sender.hpp"
#include "media/media_file.hpp"
#include "store/path_scope.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>

namespace pelmor::media {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

static auto server_log()
{
    return logging::logger("pelmor_gui_lib::media_server");
}

struct MediaServerHandle::State {
    std::string base_url;
    std::string token;
    MediaServerLimits limits;
    tcp::acceptor acceptor;
    std::atomic<bool> stopped { false };
    // Connections being served now; each one's serving coroutine holds a MediaConnectionSlot.
    std::atomic<std::size_t> connections { 0 };
    // One warning per spell without descriptors, not one per pause.
    std::atomic<bool> accept_failure_logged { false };

    State(asio::any_io_executor executor, MediaServerLimits server_limits)
        : limits(server_limits)
        , acceptor(std::move(executor))
    {
    }
};

// One place among the server's connections, given back when the connection ends.
class MediaConnectionSlot {
public:
    explicit MediaConnectionSlot(std::shared_ptr<MediaServerHandle::State> state)
        : m_state(std::move(state))
    {
    }
    ~MediaConnectionSlot()
    {
        if (m_state)
            m_state->connections.fetch_sub(1);
    }
    MediaConnectionSlot(MediaConnectionSlot&& other) noexcept
        : m_state(std::move(other.m_state))
    {
    }
    MediaConnectionSlot(MediaConnectionSlot const&) = delete;
    MediaConnectionSlot& operator=(MediaConnectionSlot const&) = delete;
    MediaConnectionSlot& operator=(MediaConnectionSlot&&) = delete;

private:
    std::shared_ptr<MediaServerHandle::State> m_state;
};

// ---- Replies ---------------------------------------------------------------------------

static void set_origin(Response& response, std::optional<std::string> const& origin)
{
    if (origin) {
        response.set(http::field::access_control_allow_origin, *origin);
        response.set(http::field::vary, "Origin");
    }
}

static Response plain_reply(unsigned version, http::status status, std::string text,
    std::optional<std::string> const& origin = std::nullopt)
{
    Response response { status, version };
    response.set(http::field::content_type, plain_type);
    set_origin(response, origin);
    response.body() = std::move(text);
    response.prepare_payload();
    return response;
}

// ---- The query ---------------------------------------------------------------------------

// The query is application/x-www-form-urlencoded ("+" a blank, "%XX" a byte). The decoded bytes
// are kept as they are, so a file whose name is not valid UTF-8 can still be named.
struct MediaQuery {
    std::string p;
    std::string t;
};

static Result<MediaQuery> decode_query(std::string_view query)
{
    std::optional<std::string> p;
    std::optional<std::string> t;
    for (auto& [key, value] : query_pairs(query)) {
        auto* slot = key == "p" ? &p : key == "t" ? &t : nullptr;
        if (!slot)
            continue;
        if (*slot)
            return fail(Errc::invalid_argument, "duplicate field `" + key + "`");
        *slot = std::move(value);
    }
    if (!p)
        return fail(Errc::invalid_argument, "missing field `p`");
    if (!t)
        return fail(Errc::invalid_argument, "missing field `t`");
    return MediaQuery { std::move(*p), std::move(*t) };
}

// ---- Reading the file ------------------------------------------------------------------------

struct FileRead {
    // Open for a reply with a body: the bytes go from the file to the connection when the
    // head has been written, never through a buffer of their own.
    std::optional<MediaFile> file;
    std::string_view content_type;
    ReplyPlan plan;
    std::uint64_t size = 0;
    std::optional<std::chrono::sys_seconds> modified;
    std::string etag;
    bool not_modified = false;
};

struct FileReadError {
    http::status status;
    std::string text;
};

struct Conditions {
    std::optional<std::string> if_none_match;
    std::optional<std::string> if_modified_since;
};

// A weak entity tag from the size and the modification time: a file rewritten with the same
// length gets a new tag, so a cached copy is never taken for the new content.
static std::string entity_tag(std::uint64_t size, fs::file_time_type modified)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    return "W/\"" + std::to_string(size) + "-" + std::to_string(ns) + "\"";
}

// RFC 9110 13.1.2: weak comparison against every listed tag, or "*".
static bool none_match_hits(std::string_view header, std::string_view tag)
{
    auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
    auto ours = opaque(tag);
    while (!header.empty()) {
        auto comma = header.find(',');
        auto item = trim_unicode_space(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (item == "*" || (!item.empty() && opaque(item) == ours))
            return true;
    }
    return false;
}

static std::expected<FileRead, FileReadError> media_file_read(fs::path const& path,
    std::optional<std::string> const& range, Conditions const& conditions, bool head_only)
{
    auto file = MediaFile::open(path);
    if (!file)
        return std::unexpected(FileReadError { http::status::forbidden, "open failed" });
    auto size = file->size();
    if (!size)
        return std::unexpected(FileReadError { http::status::internal_server_error, "stat failed" });
    FileRead read;
    read.size = *size;
    read.content_type = media_server_content_type(utf8_lossy(path.string()));
    std::error_code ec;
    auto modified = fs::last_write_time(path, ec);
    if (!ec) {
        read.etag = entity_tag(*size, modified);
        read.modified = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified));
        // The validators are evaluated before the range: a copy the page holds that is still
        // current needs no bytes at all (RFC 9110 13.2.2).
        if (conditions.if_none_match) {
            read.not_modified = none_match_hits(*conditions.if_none_match, read.etag);
        } else if (conditions.if_modified_since) {
            auto since = detail::parse_http_date(*conditions.if_modified_since);
            read.not_modified = since && *read.modified <= *since;
        }
        if (read.not_modified)
            return read;
    }
    auto plan = plan_media_reply(
        range ? std::optional<std::string_view>(*range) : std::nullopt, *size, read.content_type.starts_with("image/"));
    if (!plan) {
        switch (plan.error()) {
        case PlanRefusal::range_not_satisfiable:
            return std::unexpected(FileReadError { http::status::range_not_satisfiable, "range not satisfiable" });
        case PlanRefusal::too_large:
            return std::unexpected(FileReadError { http::status::payload_too_large, "file too large" });
        case PlanRefusal::chunk_too_large:
            return std::unexpected(FileReadError { http::status::internal_server_error, "chunk too large" });
        }
    }
    read.plan = *plan;
    if (!head_only && plan->length > 0)
        read.file.emplace(std::move(*file));
    return read;
}

// A reply, and for a file's bytes the open file and the part of it that follows the head.
struct Reply {
    Response response;
    std::optional<MediaFile> file;
    std::uint64_t start = 0;
    std::uint64_t length = 0;

    Reply() = default;
    Reply(Response r) // NOLINT(google-explicit-constructor): most replies are a plain response
        : response(std::move(r))
    {
    }
};

static Reply file_response(unsigned version, FileRead read, std::optional<std::string> const& origin, bool head_only)
{
    bool whole = !read.plan.partial;
    auto status = read.not_modified ? http::status::not_modified
        : read.plan.partial         ? http::status::partial_content
                                    : http::status::ok;
    Response response { status, version };
    response.set(http::field::content_type, read.content_type);
    response.set(http::field::accept_ranges, "bytes");
    response.set(http::field::access_control_expose_headers, expose_headers);
    response.set(http::field::cache_control,
        whole && read.content_type.starts_with("image/") ? "private, max-age=604800, immutable" : "no-cache");
    if (!read.etag.empty() && read.size > 0)
        response.set(http::field::etag, read.etag);
    if (read.modified)
        response.set(http::field::last_modified, detail::format_http_date(*read.modified));
    set_origin(response, origin);
    if (read.not_modified)
        return response;
    if (read.plan.partial)
        response.set(http::field::content_range,
            "bytes " + std::to_string(read.plan.start) + "-" + std::to_string(read.plan.end) + "/"
                + std::to_string(read.size));
    if (head_only || !read.file) {
        response.content_length(read.size == 0 ? 0 : read.plan.length);
        return response;
    }
    response.content_length(read.plan.length);
    Reply reply(std::move(response));
    reply.file = std::move(read.file);
    reply.start = read.plan.start;
    reply.length = read.plan.length;
    return reply;
}

// ---- The routes ------------------------------------------------------------------------------

static std::optional<std::string> header_text(Request const& request, http::field field)
{
    auto it = request.find(field);
    if (it == request.end())
        return std::nullopt;
    return std::string(it->value());
}

static std::optional<std::string> request_origin(Request const& request)
{
    HeaderList headers;
    if (auto origin = header_text(request, http::field::origin))
        headers.emplace_back("origin", *origin);
    return allowed_media_origin(headers);
}

static bool request_origin_refused(Request const& request)
{
    HeaderList headers;
    if (auto origin = header_text(request, http::field::origin))
        headers.emplace_back("origin", *origin);
    return origin_refused(headers);
}

static Response media_server_preflight(Request const& request)
{
    auto origin = request_origin(request);
    if (!origin)
        return plain_reply(request.version(), http::status::forbidden, "origin not allowed");
    Response response { http::status::no_content, request.version() };
    response.set(http::field::access_control_allow_origin, *origin);
    response.set(http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");
    response.set(http::field::access_control_allow_headers, "range, content-type, accept, origin");
    response.set(http::field::access_control_expose_headers, expose_headers);
    response.set(http::field::accept_ranges, "bytes");
    response.set(http::field::vary, "Origin");
    return response;
}

static bool token_matches(std::string_view given, std::string_view token)
{
    // Different lengths fail at once; equal lengths are compared over their whole length.
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

static asio::awaitable<Reply> media_server_handle(
    std::string const& token, Request const& request, std::string_view query, bool& token_accepted)
{
    auto version = request.version();
    auto decoded = decode_query(query);
    if (!decoded)
        co_return plain_reply(
            version, http::status::bad_request, "Failed to deserialize query string: " + decoded.error().message);
    auto origin = request_origin(request);
    if (request_origin_refused(request)) {
        server_log()->warn("media server: rejected disallowed Origin");
        co_return plain_reply(version, http::status::forbidden, "origin not allowed");
    }
    if (!token_matches(decoded->t, token)) {
        server_log()->warn("media server: bad or missing token");
        co_return plain_reply(version, http::status::unauthorized, "unauthorized", origin);
    }
    token_accepted = true;
    auto path_text = std::string(trim_unicode_space(decoded->p));
    if (path_text.empty())
        co_return plain_reply(version, http::status::bad_request, "missing path", origin);
    // Every check works on the path with its links resolved: a link inside a root that leads
    // out of all of them is refused, whatever its own name says.
    // A NUL would end the name early at the system call: "a.png\0.txt" must not be a.png.
    if (path_text.find('\0') != std::string::npos || !canonical_path_allowed(path_text)) {
        server_log()->warn("media server: path not allowed path={}", logging::log_text(path_text));
        co_return plain_reply(version, http::status::forbidden, "path not allowed", origin);
    }
    std::error_code ec;
    (void)fs::status(fs::path(path_text), ec);
    if (ec)
        co_return plain_reply(version, http::status::not_found, "file not found", origin);
    auto resolved = resolve_scoped_path(path_text);
    if (!resolved) {
        server_log()->warn("media server: path not allowed path={}", logging::log_text(path_text));
        co_return plain_reply(version, http::status::forbidden, "path not allowed", origin);
    }
    if (!fs::is_regular_file(*resolved, ec))
        co_return plain_reply(version, http::status::not_found, "file not found", origin);

    std::optional<std::string> range = header_text(request, http::field::range);
    if (range && !is_plain_header_text(*range))
        range.reset();
    Conditions conditions { header_text(request, http::field::if_none_match),
        header_text(request, http::field::if_modified_since) };
    bool head_only = request.method() == http::verb::head;
    // Captured by reference: the frame outlives the wait, and g++ 12 mishandles lambdas with
    // owning captures in a co_await expression.
    fs::path const& path = *resolved;
    auto read = co_await run_blocking([&] { return media_file_read(path, range, conditions, head_only); });
    if (!read) {
        server_log()->error("media server: join error error={}", read.error().message);
        co_return plain_reply(version, http::status::internal_server_error, "internal error", origin);
    }
    if (!*read)
        co_return plain_reply(version, read->error().status, std::move(read->error().text), origin);
    co_return file_response(version, std::move(**read), origin, head_only);
}

static asio::awaitable<Reply> route(std::string const& token, Request const& request, bool& token_accepted)
{
    std::string_view target = request.target();
    auto question = target.find('?');
    auto path = target.substr(0, question);
    auto query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    auto method = request.method();
    if (path == "/v1/media") {
        if (method == http::verb::get || method == http::verb::head)
            co_return co_await media_server_handle(token, request, query, token_accepted);
        if (method == http::verb::options)
            co_return media_server_preflight(request);
        co_return plain_reply(request.version(), http::status::method_not_allowed, "method not allowed");
    }
    if (path == "/v1/health") {
        if (method == http::verb::get || method == http::verb::head)
            co_return plain_reply(request.version(), http::status::ok, "ok");
        co_return plain_reply(request.version(), http::status::method_not_allowed, "method not allowed");
    }
    co_return plain_reply(request.version(), http::status::not_found, "not found");
}

// ---- Connections -----------------------------------------------------------------------------

static asio::awaitable<void> serve_connection(
    std::shared_ptr<MediaServerHandle::State> state, tcp::socket socket, MediaConnectionSlot slot)
{
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    auto const& limits = state->limits;
    // Until a request shows the token, the peer may be any local process: it gets a short
    // time for each request head, so that idle connections cannot pile up.
    bool token_accepted = false;
    for (;;) {
        stream.expires_after(token_accepted ? limits.idle_deadline : limits.header_deadline);
        http::request_parser<http::string_body> parser;
        // Requests here carry no body worth reading.
        parser.body_limit(64 * 1024);
        auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, nothrow_awaitable);
        if (read_error)
            break;
        auto request = parser.release();
        Reply reply;
        try {
            reply = co_await route(state->token, request, token_accepted);
        } catch (...) {
            reply = plain_reply(request.version(), http::status::internal_server_error, "internal error");
        }
        auto& response = reply.response;
        response.keep_alive(request.keep_alive());
        if (!reply.file) {
            stream.expires_after(limits.idle_deadline);
            auto [write_error, write_bytes] = co_await http::async_write(stream, response, nothrow_awaitable);
            if (write_error || !response.keep_alive())
                break;
            continue;
        }
        // The sender keeps its own watch on a peer that stops reading.
        stream.expires_never();
        std::ostringstream head;
        head << response.base();
        auto sent = co_await send_file_part(
            stream.socket(), head.view(), *reply.file, reply.start, reply.length, limits.idle_deadline);
        if (!sent) {
            // The head promised more bytes than were sent: only closing tells the peer the
            // reply is incomplete.
            if (sent.error() == SendFault::shrank)
                server_log()->error("media server: file changed while sending");
            else if (sent.error() == SendFault::read)
                server_log()->error("media server: read failed while sending");
            break;
        }
        if (!response.keep_alive())
            break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

static asio::awaitable<void> accept_loop(std::shared_ptr<MediaServerHandle::State> state, asio::any_io_executor pool)
{
    for (;;) {
        // Each connection gets a strand of its own on the pool: its operations and its timer
        // never run at once, and connections still run side by side.
        auto [error, socket] = co_await state->acceptor.async_accept(asio::make_strand(pool), nothrow_awaitable);
        if (error) {
            if (state->stopped || error == asio::error::operation_aborted)
                break;
            // A peer that gave up before its connection was taken passes at once.
            if (error == asio::error::connection_aborted)
                continue;
            if (!state->acceptor.is_open()) {
                server_log()->error("media http server exited with error error={}", error.message());
                co_return;
            }
            // Anything else passes after a pause: running out of descriptors leaves the waiting
            // connection in the queue, so accepting again at once would spin; and Linux hands
            // a new connection's network errors (ENETDOWN, EHOSTUNREACH, EPROTO …) to accept,
            // which the server outlives as it outlives a peer that gave up.
            if (!state->accept_failure_logged.exchange(true))
                server_log()->warn("media server: accept paused error={}", error.message());
            asio::steady_timer pause(state->acceptor.get_executor(), state->limits.descriptor_pause);
            co_await pause.async_wait(nothrow_awaitable);
            continue;
        }
        state->accept_failure_logged.store(false);
        // Beyond the cap a connection is taken and closed at once: left in the queue it would
        // wait for a place and keep its peer waiting with it.
        if (state->connections.fetch_add(1) >= state->limits.max_connections) {
            state->connections.fetch_sub(1);
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        MediaConnectionSlot slot(state);
        socket.set_option(tcp::no_delay(true), error);
        auto executor = socket.get_executor();
        asio::co_spawn(
            executor, serve_connection(state, std::move(socket), std::move(slot)), [](std::exception_ptr escaped) {
                if (escaped)
                    server_log()->error("media server: connection ended with an exception");
            });
    }
    server_log()->info("media http server stopped");
}

// ---- Start and stop -----------------------------------------------------------------------

MediaServerHandle::MediaServerHandle(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

MediaServerHandle::~MediaServerHandle()
{
    stop();
}

std::string const& MediaServerHandle::base_url() const
{
    return m_state->base_url;
}

std::string const& MediaServerHandle::token() const
{
    return m_state->token;
}

void MediaServerHandle::stop()
{
    if (m_state->stopped.exchange(true))
        return;
    asio::post(m_state->acceptor.get_executor(), [state = m_state] {
        beast::error_code ignored;
        state->acceptor.close(ignored);
    });
}

static std::string new_token()
{
    auto token = random_token_base64url(24);
    if (!token)
        std::abort(); // No secure randomness: a guessable token would be worse than no server.
    return std::move(*token);
}

Result<std::unique_ptr<MediaServerHandle>> launch_media_server(asio::any_io_executor executor, MediaServerLimits limits)
{
    // The listener lives on a strand, so that stop() (from any thread) never closes it while
    // an accept is being started.
    auto state = std::make_shared<MediaServerHandle::State>(asio::make_strand(executor), limits);
    state->token = new_token();
    beast::error_code error;
    tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    state->acceptor.open(loopback.protocol(), error);
    if (!error)
        state->acceptor.bind(loopback, error);
    if (!error)
        state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return fail(Errc::io, "media server bind: " + error.message());
    auto local = state->acceptor.local_endpoint(error);
    if (error)
        return fail(Errc::io, "media server local_addr: " + error.message());
    state->base_url = "http://127.0.0.1:" + std::to_string(local.port());
    asio::co_spawn(state->acceptor.get_executor(), accept_loop(state, executor), [](std::exception_ptr escaped) {
        if (escaped)
            server_log()->error("media http server exited with error error=exception");
    });
    server_log()->info("media http listening (loopback, token-gated) base_url={}", state->base_url);
    return std::make_unique<MediaServerHandle>(state);
}

void start_media_server()
{
    // Kept for the whole run: dropping it would stop the server.
    static std::mutex mutex;
    static std::unique_ptr<MediaServerHandle>* kept = nullptr;
    std::lock_guard lock(mutex);
    if (kept)
        return;
    auto launched = launch_media_server(runtime_executor());
    if (!launched) {
        server_log()->error(
            "media server failed to start — local media previews may break error={}", launched.error().message);
        return;
    }
    server_log()->info("media server ready base_url={}", (*launched)->base_url());
    register_media_server_endpoint(MediaServerEndpoint { (*launched)->base_url(), (*launched)->token() });
    kept = new std::unique_ptr<MediaServerHandle>(std::move(*launched));
}

} // namespace pelmor::media
