#pragma once

#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Outgoing HTTP(S) requests, blocking, on libcurl: every method a remote service needs, with
// JSON, form and multipart bodies; the application's proxy choice; time limits for connecting,
// for silence and for the whole request; cancellation from another thread; a user agent; and
// redirects either left to the caller or followed hop by hop through a test the caller gives
// (so a redirect to a host the caller refuses is never even connected to). Bodies are read
// with a size cap: a server cannot make the application hold or write more than the caller
// allows. Streamed bodies are handed over from libcurl's own read, so a consumer that takes
// its time slows the reading down and nothing piles up in between.
//
// Error texts and log lines name a URL as scheme://host:port/path only (http_url_for_log):
// never a header value, a query or a user part, which is where services carry their keys.
namespace pelmor {

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(20) };
    std::chrono::milliseconds total_timeout { std::chrono::seconds(600) };
    // Ends the request when no byte arrives for this long (the time a streamed body's consumer
    // spends in its callback does not count: the server is not the one who is silent then).
    std::optional<std::chrono::milliseconds> idle_timeout {};
    std::string user_agent {};
    // Redirects are followed only when this is set; each hop's absolute target must pass it,
    // otherwise the request ends with the refused hop's response (status and Location kept).
    std::function<bool(std::string const& url)> follow_redirect {};
    int max_redirects { 10 };
    // Trust only this PEM file's authorities (tests with their own CA); none: the system's.
    std::optional<std::filesystem::path> ca_file {};
    bool use_proxy_choice { true };
};

// The client options for a request of the application: the CA file of PELMOR_GUI_HTTP_CA_FILE
// when that names a file (a test's own certificate authority), the proxy choice applied.
[[nodiscard]] HttpClientOptions default_http_client_options(std::string user_agent);

enum class HttpMethod : std::uint8_t { get, post, put, patch, delete_ };
[[nodiscard]] std::string_view http_method_name(HttpMethod method); // "GET", "DELETE" …

// A JSON value, sent as application/json.
struct HttpJsonBody {
    nlohmann::json value;
};
// Fields sent as application/x-www-form-urlencoded, in order.
struct HttpFormBody {
    std::vector<std::pair<std::string, std::string>> fields;
};
// One part of a multipart/form-data body: a field, or a file when `file_name` is set.
struct HttpMultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name {};
    std::optional<std::string> content_type {};
};
struct HttpMultipartBody {
    std::vector<HttpMultipartPart> parts;
};
// Bytes as they are, with their type.
struct HttpRawBody {
    std::string content_type;
    std::string bytes;
};
using HttpBody = std::variant<std::monostate, HttpJsonBody, HttpFormBody, HttpMultipartBody, HttpRawBody>;

// Ends a request from another thread: the request returns "request cancelled" (Errc::failed)
// as soon as libcurl gives control back, which cancel() asks it to do at once. One token may
// serve several requests; once cancelled it stays cancelled.
class HttpCancel {
public:
    HttpCancel() = default;
    HttpCancel(HttpCancel const&) = delete;
    HttpCancel& operator=(HttpCancel const&) = delete;

    void cancel();
    [[nodiscard]] bool cancelled() const { return m_cancelled.load(); }

    // For the client: a request waiting in libcurl registers its multi handle to be woken.
    void attach(void* multi);
    void detach(void* multi);

private:
    std::atomic<bool> m_cancelled { false };
    std::mutex m_mutex;
    std::vector<void*> m_waiting;
};

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers {};
    HttpMethod method { HttpMethod::get };
    // A method by name, sent as written instead of `method` when not empty: what a relay
    // passes on (extension methods included). HEAD reads no body.
    std::string method_name {};
    HttpBody body {}; // a Content-Type header among `headers` replaces the body's own
    std::shared_ptr<HttpCancel> cancel {};
};

struct HttpResponse {
    int status { 0 };
    std::string reason {}; // the standard phrase of the status ("<unknown status code>" when none)
    std::string final_url {}; // after the redirects that were followed
    std::optional<std::string> location {}; // absolute target of a redirect that was not followed
    std::optional<std::uint64_t> content_length {}; // as declared by the final response
    std::string body {}; // only for http_get and http_send; empty for streamed requests
    // The final response's header fields, names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers {};

    // The first field of that name (any case), trimmed.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// "scheme://host:port/path" of a URL: what error texts and log lines may say about it.
// "<unparseable url>" for text that is not an absolute http(s), ws(s) URL.
[[nodiscard]] std::string http_url_for_log(std::string_view url);

// The Retry-After of a response as a wait from now (delta seconds or an HTTP date), capped
// at a day; nullopt when absent or unreadable.
[[nodiscard]] std::optional<std::chrono::seconds> http_retry_after(HttpResponse const& response);

// A response read as a service's JSON answer: a status outside 2xx fails with
// "<url> answered 429 Too Many Requests (retry after 3 s)" (Errc::busy for 429, else
// Errc::failed), a body that is not JSON with "<url> answered 200 OK with text/html, not
// JSON". The body never enters the error text: services echo keys back.
[[nodiscard]] Result<nlohmann::json> http_json_answer(HttpResponse const& response);

// The parts of an absolute http(s) URL that decide where a request goes. Read the way the
// HTTP client reads them: the authority runs up to the first "/", "?" or "#". A URL with a
// user part, an empty host or a text that a second, independent parse reads differently
// ("http://127.0.0.1.evil.com" is not 127.0.0.1) gives nothing.
struct UrlOrigin {
    std::string scheme; // lower case
    std::string host; // lower case; an IPv6 address keeps its brackets
    std::string port; // the explicit port, else 443 or 80
    std::string path; // as written, "" when none
};
[[nodiscard]] std::optional<UrlOrigin> parse_url_origin(std::string_view url);

[[nodiscard]] std::string http_status_text(int status); // "503 Service Unavailable"
[[nodiscard]] bool http_success(int status);

struct HttpStreamHandlers {
    // The final response's head, before its first body byte; false ends the request
    // ("request stopped") without reading the body.
    std::function<bool(HttpResponse const& head)> on_head {};
    // Each body chunk in order; false ends the request with "request stopped".
    std::function<bool(std::string_view chunk)> on_chunk {};
    // Called about every 100 ms while the request runs, also while no byte arrives.
    std::function<void()> on_tick {};
    // Called once the chunks that were waiting have all been handed over (after each turn of
    // reading that handed over any), so that a consumer can pass on what they made together.
    std::function<void()> on_chunks_read {};
};

// One request of any method with its body, the answer read whole up to `max_body_bytes`;
// errors as for http_get.
[[nodiscard]] Result<HttpResponse> http_send(
    HttpClientOptions const& options, HttpRequest const& request, std::uint64_t max_body_bytes);

// The same with the answer handed over in chunks as it arrives (see http_get_streamed).
[[nodiscard]] Result<HttpResponse> http_send_streamed(HttpClientOptions const& options, HttpRequest const& request,
    std::uint64_t max_body_bytes, HttpStreamHandlers const& handlers);

// One GET with the body read whole, at most `max_body_bytes` (more fails the request with
// "response body exceeds <n> bytes"). Errors are transport failures (connect, TLS, time
// limit: "error sending request for url (<scheme://host:port/path>): <libcurl's text>"), a
// silence past idle_timeout ("no data from <url> for <n> milliseconds", Errc::timeout),
// "request cancelled" and "request stopped"; an HTTP error status is a response, not an
// error. (http_get and http_get_streamed send the request as it is: a GET unless its method
// says otherwise.)
[[nodiscard]] Result<HttpResponse> http_get(
    HttpClientOptions const& options, HttpRequest const& request, std::uint64_t max_body_bytes);

// One GET with the body handed over in chunks as it arrives, capped like http_get (also when
// the declared length is over the cap, before a byte is read).
[[nodiscard]] Result<HttpResponse> http_get_streamed(HttpClientOptions const& options, HttpRequest const& request,
    std::uint64_t max_body_bytes, HttpStreamHandlers const& handlers);

// A streamed request driven by an Asio executor's own loop instead of a thread that waits on
// libcurl: libcurl tells the exchange which sockets and timers it needs (curl_multi_socket_action)
// and the executor watches them. Every handler, and `done`, runs on `executor`: give it a strand
// (or a context with one thread) and call the methods below from it only. A consumer that writes
// what it is handed to a socket of the same executor does so in the same turn as the read, with
// no hand-over between threads.
//
// Options, caps, redirects and errors as for http_send_streamed; `request.cancel` and `on_tick`
// are not used here: cancel() ends the request. `done` is called once, never from inside a
// call of the owner; destroying the exchange ends the request without calling it.
class HttpLoopExchange {
public:
    using Done = std::function<void(Result<HttpResponse>)>;

    HttpLoopExchange(boost::asio::any_io_executor executor, HttpClientOptions options, HttpRequest request,
        std::uint64_t max_body_bytes, HttpStreamHandlers handlers, Done done);
    ~HttpLoopExchange();
    HttpLoopExchange(HttpLoopExchange const&) = delete;
    HttpLoopExchange& operator=(HttpLoopExchange const&) = delete;

    // Stops taking body bytes (the server is slowed down by TCP) until resume_reading().
    void pause_reading();
    void resume_reading();

    // Ends the request: `done` gets "request cancelled" unless it has been called already.
    void cancel();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace pelmor
