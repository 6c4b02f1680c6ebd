#pragma once

#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Outgoing HTTP(S) GET requests, blocking, on libcurl: the application's proxy choice, time
// limits for connecting and for the whole request, a user agent, and redirects either left to
// the caller or followed hop by hop through a test the caller gives (so a redirect to a host
// the caller refuses is never even connected to). Bodies are read with a size cap: a server
// cannot make the application hold or write more than the caller allows.
namespace pelmor {

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(20) };
    std::chrono::milliseconds total_timeout { std::chrono::seconds(600) };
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

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers {};
};

struct HttpResponse {
    int status { 0 };
    std::string reason {}; // the standard phrase of the status ("<unknown status code>" when none)
    std::string final_url {}; // after the redirects that were followed
    std::optional<std::string> location {}; // absolute target of a redirect that was not followed
    std::optional<std::uint64_t> content_length {}; // as declared by the final response
    std::string body {}; // only for http_get; empty for streamed requests
};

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
};

// One GET with the body read whole, at most `max_body_bytes` (more fails the request with
// "response body exceeds <n> bytes"). Errors are transport failures (connect, TLS, time
// limit), with libcurl's text; an HTTP error status is a response, not an error.
[[nodiscard]] Result<HttpResponse> http_get(
    HttpClientOptions const& options, HttpRequest const& request, std::uint64_t max_body_bytes);

// One GET with the body handed over in chunks as it arrives, capped like http_get (also when
// the declared length is over the cap, before a byte is read).
[[nodiscard]] Result<HttpResponse> http_get_streamed(HttpClientOptions const& options, HttpRequest const& request,
    std::uint64_t max_body_bytes, HttpStreamHandlers const& handlers);

} // namespace pelmor
