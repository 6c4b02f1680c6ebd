#include "foundation/http/http_client.hpp"

#include "core/unicode_trim.hpp"
#include "foundation/child_env/proxy_apply.hpp"
#include "platform/env.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace pelmor {

namespace {

    void init_curl_once()
    {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    struct EasyDeleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    struct MultiDeleter {
        void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
    };
    struct SlistDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    // What one hop collects while libcurl runs it.
    struct Hop {
        HttpClientOptions const* options {};
        HttpStreamHandlers const* handlers {};
        std::uint64_t cap {};
        bool collect_body {};
        CURL* easy {};

        HttpResponse response {};
        bool headers_done {};
        bool redirect_hop {}; // a redirect the client follows: its body is not the caller's
        bool head_delivered {};
        std::uint64_t received {};
        std::optional<std::string> stop_reason {};
    };

    bool is_redirect(int status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    bool deliver_head(Hop& hop)
    {
        if (hop.head_delivered)
            return true;
        hop.head_delivered = true;
        if (hop.handlers && hop.handlers->on_head && !hop.handlers->on_head(hop.response)) {
            hop.stop_reason = "request stopped";
            return false;
        }
        return true;
    }

    std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& hop = *static_cast<Hop*>(user);
        auto length = size * count;
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new response head (after a 100 Continue, say): forget the previous one.
            hop.headers_done = false;
            hop.response.location.reset();
            return length;
        }
        auto trimmed = trim_unicode_space(line);
        if (!trimmed.empty()) {
            auto colon = trimmed.find(':');
            if (colon != std::string_view::npos) {
                std::string name(trimmed.substr(0, colon));
                for (auto& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (name == "location")
                    hop.response.location = std::string(trim_unicode_space(trimmed.substr(colon + 1)));
            }
            return length;
        }
        // The blank line: the head is complete.
        long status = 0;
        curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200)
            return length;
        hop.headers_done = true;
        hop.response.status = static_cast<int>(status);
        hop.response.reason = http_status_text(static_cast<int>(status));
        curl_off_t declared = -1;
        curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared >= 0)
            hop.response.content_length = static_cast<std::uint64_t>(declared);
        hop.redirect_hop = hop.options->follow_redirect && is_redirect(hop.response.status) && hop.response.location;
        if (hop.redirect_hop)
            return length;
        if (hop.response.content_length && *hop.response.content_length > hop.cap) {
            hop.stop_reason = "response body exceeds " + std::to_string(hop.cap) + " bytes";
            return 0;
        }
        return deliver_head(hop) ? length : 0;
    }

    std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& hop = *static_cast<Hop*>(user);
        auto length = size * count;
        if (hop.redirect_hop)
            return length;
        if (!deliver_head(hop))
            return 0;
        if (hop.received + length > hop.cap) {
            hop.stop_reason = "response body exceeds " + std::to_string(hop.cap) + " bytes";
            return 0;
        }
        hop.received += length;
        if (hop.collect_body)
            hop.response.body.append(data, length);
        if (hop.handlers && hop.handlers->on_chunk && !hop.handlers->on_chunk(std::string_view(data, length))) {
            hop.stop_reason = "request stopped";
            return 0;
        }
        return length;
    }

    Result<HttpResponse> run_get(HttpClientOptions const& options, HttpRequest const& request, std::uint64_t cap,
        HttpStreamHandlers const* handlers, bool collect_body)
    {
        init_curl_once();
        auto const started = std::chrono::steady_clock::now();
        std::string url = request.url;
        for (int hops = 0;; ++hops) {
            std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
            std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
            if (!easy || !multi)
                return fail(Errc::io, "HTTP client could not be created");
            Hop hop { .options = &options, .handlers = handlers, .cap = cap, .collect_body = collect_body };
            hop.easy = easy.get();
            char error_text[CURL_ERROR_SIZE] = {};
            // The whole request, all hops together, stays within the total limit.
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            auto left = options.total_timeout - spent;
            if (left <= std::chrono::milliseconds(0))
                return fail(Errc::timeout, "operation timed out after " + std::to_string(options.total_timeout.count())
                        + " milliseconds");
            CURL* h = easy.get();
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
            if (!options.user_agent.empty())
                curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
            if (options.ca_file)
                curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
            if (options.use_proxy_choice)
                apply_proxy_to_http_client(h);
            std::unique_ptr<curl_slist, SlistDeleter> headers;
            for (auto const& [name, value] : request.headers) {
                auto line = name + ": " + value;
                headers.reset(curl_slist_append(headers.release(), line.c_str()));
            }
            if (headers)
                curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);

            curl_multi_add_handle(multi.get(), h);
            int running = 1;
            while (running) {
                if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
                    break;
                if (!running)
                    break;
                curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
                if (handlers && handlers->on_tick)
                    handlers->on_tick();
            }
            CURLcode code = CURLE_OK;
            int pending = 0;
            while (auto* message = curl_multi_info_read(multi.get(), &pending))
                if (message->msg == CURLMSG_DONE)
                    code = message->data.result;
            curl_multi_remove_handle(multi.get(), h);

            if (hop.stop_reason)
                return fail(Errc::failed, *hop.stop_reason);
            if (code != CURLE_OK) {
                std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
                auto errc = code == CURLE_OPERATION_TIMEDOUT ? Errc::timeout : Errc::io;
                return fail(errc, "error sending request for url (" + url + "): " + text);
            }
            char* effective = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
            hop.response.final_url = effective ? effective : url;
            char* redirect = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
            if (hop.response.location)
                hop.response.location = redirect ? std::string(redirect) : *hop.response.location;
            if (hop.redirect_hop) {
                if (hops + 1 > options.max_redirects)
                    return fail(Errc::failed, "error following redirect for url (" + url + "): too many redirects");
                auto next = *hop.response.location;
                if (options.follow_redirect(next)) {
                    url = next;
                    continue;
                }
                // Refused: the caller sees this hop, its target in `location`, and reads no body.
                hop.response.final_url = url;
                return hop.response;
            }
            if (!hop.headers_done)
                return fail(Errc::io, "error sending request for url (" + url + "): no response");
            if (!deliver_head(hop))
                return fail(Errc::failed, *hop.stop_reason);
            return hop.response;
        }
    }

} // namespace

std::optional<UrlOrigin> parse_url_origin(std::string_view url)
{
    auto lower_ascii = [](std::string_view text) {
        std::string out(text);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    auto colon = url.find("://");
    if (colon == std::string_view::npos)
        return std::nullopt;
    UrlOrigin origin;
    origin.scheme = lower_ascii(url.substr(0, colon));
    if (origin.scheme != "http" && origin.scheme != "https")
        return std::nullopt;
    auto rest = url.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    origin.path = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
    if (auto q = origin.path.find_first_of("?#"); q != std::string::npos)
        origin.path.resize(q);
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    origin.host = lower_ascii(host);
    origin.port = port.empty() ? (origin.scheme == "https" ? "443" : "80") : std::string(port);
    // A second reading must agree on the host: a text that two parsers read differently is
    // not trusted for either.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || lower_ascii(std::string(parsed->encoded_host())) != origin.host)
        return std::nullopt;
    return origin;
}

std::string http_status_text(int status)
{
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (reason == "<unknown-status>")
        return std::to_string(status) + " <unknown status code>";
    return std::to_string(status) + " " + std::string(reason);
}

bool http_success(int status)
{
    return status >= 200 && status <= 299;
}

HttpClientOptions default_http_client_options(std::string user_agent)
{
    HttpClientOptions options;
    options.user_agent = std::move(user_agent);
    if (auto ca = platform::env_text_nonempty("PELMOR_GUI_HTTP_CA_FILE"))
        options.ca_file = std::filesystem::path(*ca);
    return options;
}

Result<HttpResponse> http_get(HttpClientOptions const& options, HttpRequest const& request, std::uint64_t max_body_bytes)
{
    return run_get(options, request, max_body_bytes, nullptr, true);
}

Result<HttpResponse> http_get_streamed(HttpClientOptions const& options, HttpRequest const& request,
    std::uint64_t max_body_bytes, HttpStreamHandlers const& handlers)
{
    return run_get(options, request, max_body_bytes, &handlers, false);
}

} // namespace pelmor
