/*
 * Signs a user in to a remote MCP server through the OAuth authorization code flow with PKCE, and
 * renews the stored access token later. A sign-in discovers the endpoints, opens a loopback port,
 * registers a client and returns the browser address, while a detached thread waits for the
 * redirect, exchanges the code and stores the tokens. Status and running sign-ins live in two
 * process-wide tables keyed by server name, each behind its own mutex. A generation number lets a
 * newer sign-in displace an older one. Refreshes run one at a time under a third mutex and reread
 * the stored entry after taking it.
 */
#include "mcp/mcp_oauth.hpp"

#include "core/percent_decode.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/http/http_client.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/secrets/redact.hpp"
#include "foundation/settings/settings.hpp"
#include "mcp/mcp_auth_marks.hpp"
#include "mcp/mcp_tables.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace pelmor::mcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

    constexpr std::string_view oauth_log = "mcp_oauth";
    constexpr std::string_view inject_log = "mcp_inject";
    // Compared after a chunk has been appended, so a head can reach 8192 + 2048 = 10240 bytes in
    // memory before it is refused.
    constexpr std::size_t callback_head_cap = 8192;
    constexpr auto callback_read_limit = std::chrono::seconds(30);
    constexpr int callback_connection_cap = 16;

    // Connecting and the whole exchange share one limit, so a stalled endpoint cannot hold the
    // caller for long. That matters because a refresh keeps its mutex during the request and the
    // code exchange blocks the callback loop.
    HttpClientOptions oauth_client_options()
    {
        auto options = default_http_client_options("Pelmor GUI");
        options.total_timeout = oauth_request_limit;
        options.connect_timeout = oauth_request_limit;
        return options;
    }

    std::string cut_text(std::string_view text, std::size_t count)
    {
        return std::string(first_chars(text, count));
    }

    // The wording repeats the rule that oauth_url_allowed checks, so the two have to change
    // together.
    std::string refused_url_text(std::string_view url)
    {
        return "refusing " + http_url_for_log(url) + ": OAuth endpoints must be https, or http on the loopback";
    }

    std::string basic_credentials(std::string_view id, std::string_view secret)
    {
        std::string plain = std::string(id) + ":" + std::string(secret);
        // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL,
        // hence the extra byte. A 4-byte input needs 4 * 2 + 1 = 9 bytes, and the resize to the
        // returned 8 drops the NUL.
        std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
        auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
            reinterpret_cast<unsigned char const*>(plain.data()), static_cast<int>(plain.size()));
        out.resize(static_cast<std::size_t>(n));
        // The joined text holds the client secret in the clear, so it is wiped before the string
        // gives its memory back.
        OPENSSL_cleanse(plain.data(), plain.size());
        return "Basic " + out;
    }

    // The count is of raw random bytes, and the text is longer: 32 bytes give 43 characters and 16
    // give 22. A failing generator throws instead of returning an error, and the exception passes
    // through make_pkce_pair and make_oauth_state to the caller of begin_mcp_oauth_login.
    std::string random_token(std::size_t bytes)
    {
        std::string raw(bytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
            throw std::runtime_error("no random bytes from the system");
        auto encoded = base64url_unpadded(raw);
        OPENSSL_cleanse(raw.data(), raw.size());
        return encoded;
    }

    // The time taken depends on the length but not on where the first difference lies. Different
    // lengths return early, which tells no more than the length, and two empty texts count as
    // equal.
    bool equal_constant_time(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }

    // A form POST of the token endpoint: the answer, or the client's error text.
    Result<HttpResponse> post_token_form(std::string const& endpoint, std::vector<std::pair<std::string, std::string>> const& pairs,
        std::optional<std::string> const& client_id, std::optional<std::string> const& client_secret)
    {
        // Checked before the request is built, because the form carries an authorization code or a
        // refresh token and the endpoint address may come from a document fetched over the
        // network.
        if (!oauth_url_allowed(endpoint))
            return fail(refused_url_text(endpoint));
        HttpRequest request { .url = endpoint, .method = HttpMethod::post };
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        // Without a secret there is no Authorization header, and the client is identified by the
        // client_id in the form alone.
        if (client_secret && client_id)
            request.headers.emplace_back("Authorization", basic_credentials(*client_id, *client_secret));
        request.body = HttpRawBody { .content_type = "application/x-www-form-urlencoded", .bytes = form_urlencode_pairs(pairs) };
        return http_send(oauth_client_options(), request, oauth_body_cap);
    }

    // ---- status table

    struct OauthStates {
        // Guards `states`, which the sign-in threads write while other threads ask for the status.
        std::mutex mutex;
        std::unordered_map<std::string, McpOauthState> states;
    };

    OauthStates& oauth_states()
    {
        static OauthStates table;
        return table;
    }

    // ---- the running sign-ins, so that a new start ends the earlier listener

    struct FlowControl {
        // Shared ownership lets a newer start stop this loop even when the thread running it is
        // just finishing and dropping its own reference.
        std::shared_ptr<asio::io_context> context;
        // Tells two sign-ins of the same server apart. Zero is not handed out, since the counter
        // is incremented before use and so starts at 1.
        std::uint64_t generation = 0;
    };

    // Holds at most one entry per server name. begin_mcp_oauth_login inserts or replaces it, and
    // the finishing thread removes it only while the entry still carries its own generation.
    struct RunningFlows {
        std::mutex mutex;
        std::unordered_map<std::string, FlowControl> flows;
        std::uint64_t next = 0;
    };

    RunningFlows& running_flows()
    {
        static RunningFlows flows;
        return flows;
    }

    // What the detached thread needs for one sign-in, held by value or shared pointer so that
    // nothing depends on the frame of begin_mcp_oauth_login, which has usually returned by the
    // time the browser answers.
    struct McpOAuthFlow {
        std::string server;
        // Sent in the authorization address and expected back unchanged in the redirect, which
        // ties the callback to this sign-in.
        std::string state;
        // Stays in the process until the exchange. The browser address carries just its hash, so a
        // code picked up from the redirect is of no use without this value.
        std::string code_verifier;
        std::string redirect_uri;
        std::string client_id;
        std::optional<std::string> client_secret;
        std::string token_endpoint;
        std::string resource;
        // Declared before the listener because members are destroyed in reverse order, and an
        // acceptor must not outlive the io_context it was made from.
        std::shared_ptr<asio::io_context> context;
        std::shared_ptr<tcp::acceptor> listener;
        std::uint16_t port = 0;
        std::optional<McpTextMap> headers;
        std::uint64_t generation = 0;
    };

    // The page is built from fixed text and the service's display name. Nothing from the callback
    // request goes into the HTML, and the reason for a failure goes to the log and the status
    // table instead.
    std::string callback_page(bool success)
    {
        if (!success)
            return "<html><body><h2>Authorization failed</h2><p>Return to Pelmor GUI and retry.</p></body></html>";
        return "<html><body><h2>" + std::string(preset_tool_service().display_name)
            + " authorization complete</h2><p>You can close this tab and return to Pelmor GUI.</p></body></html>";
    }

    // Content-Length counts the bytes of the page, not its characters. `Connection: close` matches
    // answer(), which closes the socket after one response.
    std::string http_answer(std::string_view status, std::string_view page)
    {
        return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
            + std::to_string(page.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + std::string(page);
    }

    // The code exchange and the store; the login's error text, or nothing.
    std::optional<std::string> exchange_code(McpOAuthFlow const& flow, std::string const& code)
    {
        // The server compares these with the authorization request: redirect_uri must be the same
        // text, port included, and code_verifier must hash to the challenge sent there. A change
        // on one side alone makes the exchange fail.
        std::vector<std::pair<std::string, std::string>> pairs {
            { "grant_type", "authorization_code" },
            { "code", code },
            { "redirect_uri", flow.redirect_uri },
            { "client_id", flow.client_id },
            { "code_verifier", flow.code_verifier },
            { "resource", flow.resource },
        };
        if (flow.client_secret)
            pairs.emplace_back("client_secret", *flow.client_secret);
        auto response = post_token_form(flow.token_endpoint, pairs, flow.client_id, flow.client_secret);
        if (!response)
            return response.error().message;
        if (!http_success(response->status))
            return "token exchange HTTP " + http_status_text(response->status) + ": "
                + redact_secrets_in_text(cut_text(response->body, 240));
        auto token = parse_token_response(response->body);
        if (!token)
            return "token JSON: " + token.error().message;
        // A missing or blank refresh token does not fail the sign-in. The access token is stored
        // and works until it expires, after which the user has to sign in again.
        if (!token->refresh_token || trim_unicode_space(*token->refresh_token).empty())
            logging::logger(oauth_log)->warn(
                "token response has no refresh_token — access will expire without re-auth server={}", flow.server);
        auto stored = persist_mcp_oauth_token(flow.server, *token, flow.client_id, flow.client_secret, flow.token_endpoint,
            flow.resource, flow.headers);
        if (!stored)
            return stored.error().message;
        return std::nullopt;
    }

    // One connection to the listener: its head is read (30 s, 8 KiB), then handed to `on_head`.
    struct CallbackConnection : std::enable_shared_from_this<CallbackConnection> {
        tcp::socket socket;
        asio::steady_timer timer;
        // The pending read writes into this buffer, so it lives in the connection object, which
        // the handlers keep alive through their shared pointer.
        std::array<char, 2048> chunk {};
        std::string head;

        explicit CallbackConnection(asio::io_context& context)
            : socket(context)
            , timer(context)
        {
        }
    };

    // The state of one wait for the redirect. Its handlers run on the single thread that runs
    // flow.context, so the flags and the counter need no lock. They capture `this`, so the object
    // must outlive whatever handler still gets to run.
    struct CallbackWait {
        McpOAuthFlow& flow;
        asio::steady_timer deadline;
        // Has a meaning only once `ended` is true: empty then stands for success. Before that,
        // empty just says that nothing has happened yet.
        std::optional<std::string> outcome_error;
        bool ended = false;
        // Set by the first request accepted as the callback and not reset, so at most one callback
        // is acted on per sign-in.
        bool serving = false;
        int open_connections = 0;

        CallbackWait(McpOAuthFlow& f)
            : flow(f)
            , deadline(*f.context)
        {
        }

        // The first outcome wins and later calls change nothing. Stopping the context makes run()
        // return in finish_mcp_oauth_login, and connections still being read are dropped without
        // an answer.
        void end(std::optional<std::string> error)
        {
            if (ended)
                return;
            ended = true;
            outcome_error = std::move(error);
            boost::system::error_code ignored;
            flow.listener->close(ignored);
            deadline.cancel();
            flow.context->stop();
        }

        // Keeps one accept pending and re-arms itself after each connection, because the browser
        // may first open connections that do not carry the redirect.
        void accept()
        {
            auto connection = std::make_shared<CallbackConnection>(*flow.context);
            flow.listener->async_accept(connection->socket, [this, connection](boost::system::error_code error) {
                if (ended)
                    return;
                if (error) {
                    // handle() closes the listener itself before the exchange, which completes the
                    // pending accept with operation_aborted. That is expected, while another
                    // accept error ends the sign-in.
                    if (error != asio::error::operation_aborted)
                        end("waiting for OAuth callback: " + error.message());
                    return;
                }
                // A browser opens a few connections; a program flooding the port gets no more.
                if (open_connections >= callback_connection_cap) {
                    boost::system::error_code ignored;
                    connection->socket.close(ignored);
                } else {
                    // Balanced by one decrement per connection, either where its read fails or in
                    // answer(). A path that left out the decrement would use up the 16 places for
                    // good.
                    ++open_connections;
                    read(connection);
                }
                accept();
            });
        }

        // One timer covers the whole head and is not renewed per chunk, so a client sending a byte
        // now and then is still cut off after 30 seconds. Closing the socket makes the pending
        // read fail, and that handler gives the place back.
        void read(std::shared_ptr<CallbackConnection> const& connection)
        {
            connection->timer.expires_after(callback_read_limit);
            connection->timer.async_wait([connection](boost::system::error_code error) {
                if (!error) {
                    boost::system::error_code ignored;
                    connection->socket.close(ignored);
                }
            });
            read_more(connection);
        }

        void read_more(std::shared_ptr<CallbackConnection> const& connection)
        {
            connection->socket.async_read_some(asio::buffer(connection->chunk),
                [this, connection](boost::system::error_code error, std::size_t n) {
                    if (ended)
                        return;
                    if (error) {
                        connection->timer.cancel();
                        --open_connections;
                        return; // a silent or closed connection: the wait goes on
                    }
                    connection->head.append(connection->chunk.data(), n);
                    // The search covers the whole collected head, so a blank line split over two
                    // chunks is found, for example when one ends in CR LF and the next begins with
                    // CR LF. Bare LF line ends are accepted here as in parse_callback_request.
                    bool const complete = connection->head.find("\r\n\r\n") != std::string::npos
                        || connection->head.find("\n\n") != std::string::npos;
                    // Tested before completeness, so a head over the cap gets 431 even if it has
                    // ended.
                    if (connection->head.size() > callback_head_cap) {
                        answer(connection, http_answer("431 Request Header Fields Too Large", ""));
                        return;
                    }
                    if (!complete) {
                        read_more(connection);
                        return;
                    }
                    connection->timer.cancel();
                    handle(connection);
                });
        }

        // Writes synchronously, so the loop serves nothing else meanwhile and `bytes` may be a
        // temporary of the caller. Errors are ignored because a browser that has gone away must
        // not change the outcome of the sign-in.
        void answer(std::shared_ptr<CallbackConnection> const& connection, std::string const& bytes)
        {
            boost::system::error_code ignored;
            connection->socket.non_blocking(false, ignored);
            asio::write(connection->socket, asio::buffer(bytes), ignored);
            connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
            connection->socket.close(ignored);
            connection->timer.cancel();
            --open_connections;
        }

        // Turns a complete head into the end of the sign-in. A request that is not the callback,
        // such as one for a page icon, gets 404 and the wait goes on.
        void handle(std::shared_ptr<CallbackConnection> const& connection)
        {
            auto request = parse_callback_request(connection->head, flow.port);
            if (!request.serve || serving) {
                answer(connection, http_answer("404 Not Found", ""));
                return;
            }
            serving = true;
            auto const& params = request.params;
            std::optional<std::string> error;
            // The tests run in this order, and only the last branch contacts the token endpoint,
            // so a callback with a foreign state does not spend its code. A missing state is
            // compared as empty text, which cannot match the 22 characters generated for the flow.
            if (params.error)
                error = "provider error: " + *params.error;
            else if (!params.code)
                error = "callback missing code";
            else if (!equal_constant_time(params.state.value_or(""), flow.state))
                error = "OAuth state mismatch (possible CSRF)";
            else {
                // The exchange blocks this loop, so the port is closed first. Later connections
                // are then refused at once instead of hanging unanswered.
                boost::system::error_code ignored;
                flow.listener->close(ignored);
                error = exchange_code(flow, *params.code);
            }
            // The browser is kept waiting until the exchange is over, so the page shows the real
            // result. The status is 200 for a failure too. This has to precede end(), which moves
            // the error text away.
            answer(connection, http_answer("200 OK", callback_page(!error)));
            end(std::move(error));
        }
    };

    // Waits for the browser's redirect, exchanges the code, stores the tokens and records the
    // outcome, unless a newer sign-in of the same server took over meanwhile.
    void finish_mcp_oauth_login(McpOAuthFlow flow)
    {
        std::optional<std::string> error;
        bool ended = false;
        {
            // Lives in its own block, so the timer and the reference to `flow` are gone before the
            // outcome is recorded.
            CallbackWait wait(flow);
            wait.deadline.expires_after(oauth_consent_limit);
            // Cancelling the timer also runs this handler, with an error set, so the timeout text
            // is used only when the time has really run out.
            wait.deadline.async_wait([&wait](boost::system::error_code e) {
                if (!e)
                    wait.end("OAuth consent timed out after " + std::to_string(oauth_consent_limit.count())
                        + "s — reopen 授权 and try again");
            });
            wait.accept();
            // Returns after end() or when a newer sign-in stops the context. If that stop came
            // before this thread got here, run() returns at once, since the context stays stopped
            // until restart().
            flow.context->run();
            // Copied before the flag is forced to true below. False here means that the loop was
            // stopped from outside and there is no outcome.
            ended = wait.ended;
            error = wait.outcome_error;
            // Whatever is still queued finds the wait over: a superseded sign-in serves nothing.
            wait.ended = true;
            boost::system::error_code ignored;
            flow.listener->close(ignored);
            // A stopped context runs nothing, so it is restarted for one poll. Handlers already
            // queued then run while `wait` still exists, see `ended` and return.
            flow.context->restart();
            flow.context->poll();
        }
        {
            auto& running = running_flows();
            std::lock_guard lock(running.mutex);
            auto it = running.flows.find(flow.server);
            // If generation 3 finishes while the table already holds 4, it leaves that entry and
            // the status alone. Tokens that generation 3 had stored by then stay stored, as only
            // the reporting is skipped.
            bool const current = it != running.flows.end() && it->second.generation == flow.generation;
            if (current)
                running.flows.erase(it);
            if (!current || !ended)
                return; // a newer start ended this one: its outcome is not this sign-in's
        }
        if (error) {
            logging::logger(oauth_log)->warn("mcp oauth sign-in failed server={} error={}", flow.server, *error);
            set_mcp_oauth_state(flow.server,
                { .phase = OauthPhase::error, .message = cut_text(*error, 400), .started = std::chrono::steady_clock::now() });
            return;
        }
        // exchange_code returns no token, so the entry is read back. The message therefore
        // describes what the store now holds.
        auto stored = load_mcp_credentials(flow.server);
        std::string message = stored && stored->refresh_token
            ? "OAuth complete — access + refresh token stored for long-lived sessions"
            : "OAuth complete — access token stored (no refresh_token; re-auth when it expires)";
        logging::logger(oauth_log)->info("mcp oauth sign-in complete server={}", flow.server);
        set_mcp_oauth_state(flow.server, { .phase = OauthPhase::success, .message = std::move(message), .started = std::chrono::steady_clock::now() });
    }

    // One lock for all servers, held during the network requests of a refresh, so a slow token
    // endpoint delays refreshes of other servers too.
    std::mutex& refresh_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }

} // namespace

// ---- form encoding

std::string percent_encode_component(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes are taken as unsigned because the high half becomes an index into `hex`, and a
    // negative char would index before the array. A space becomes %20, not a plus sign, and é in
    // UTF-8 (C3 A9) becomes %C3%A9.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
            || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form_urlencode_pairs(std::vector<std::pair<std::string, std::string>> const& pairs)
{
    std::string out;
    for (auto const& [name, value] : pairs) {
        // Even an empty name and value leave an equals sign behind, so a non-empty `out` reliably
        // means that a pair came before. The pairs (a, 1 2) and (b, x&y) give a=1%202&b=x%26y.
        if (!out.empty())
            out += '&';
        out += percent_encode_component(name) + "=" + percent_encode_component(value);
    }
    return out;
}

// ---- discovery

bool oauth_url_allowed(std::string_view url)
{
    auto origin = parse_url_origin(url);
    if (!origin)
        return false;
    if (origin->scheme == "https")
        return true;
    return origin->scheme == "http"
        && (origin->host == "127.0.0.1" || origin->host == "localhost" || origin->host == "[::1]");
}

// Absent fields are accepted, but a present field of the wrong type rejects the whole document.
// Discovery then tries the next location instead of working with half of the metadata.
Result<ProtectedResourceMeta> read_protected_resource_meta(json const& document)
{
    if (!document.is_object())
        return fail("invalid type: expected a JSON object");
    ProtectedResourceMeta meta;
    // Null is not an array, so it is an error here, whereas the text fields below treat null like
    // an absent field. A failure may leave `into` partly filled, which does no harm because `meta`
    // is then dropped.
    auto list = [&](char const* key, std::vector<std::string>& into) -> Result<void> {
        auto it = document.find(key);
        if (it == document.end())
            return {};
        if (!it->is_array())
            return fail(std::string("invalid type: `") + key + "` is not an array");
        for (auto const& item : *it) {
            if (!item.is_string())
                return fail(std::string("invalid type: `") + key + "` holds a value that is not a string");
            into.push_back(item.get<std::string>());
        }
        return {};
    };
    auto text = [&](char const* key, std::optional<std::string>& into) -> Result<void> {
        auto it = document.find(key);
        if (it == document.end() || it->is_null())
            return {};
        if (!it->is_string())
            return fail(std::string("invalid type: `") + key + "` is not a string");
        into = it->get<std::string>();
        return {};
    };
    if (auto ok = list("authorization_servers", meta.authorization_servers); !ok)
        return std::unexpected(ok.error());
    if (auto ok = list("scopes_supported", meta.scopes_supported); !ok)
        return std::unexpected(ok.error());
    if (auto ok = text("authorization_server", meta.authorization_server); !ok)
        return std::unexpected(ok.error());
    if (auto ok = text("resource", meta.resource); !ok)
        return std::unexpected(ok.error());
    return meta;
}

// The registration endpoint is optional here, because a refresh that has to discover its token
// endpoint can do without it. begin_mcp_oauth_login insists on it separately.
Result<AuthServerMeta> read_auth_server_meta(json const& document)
{
    if (!document.is_object())
        return fail("invalid type: expected a JSON object");
    auto required = [&](char const* key) -> Result<std::string> {
        auto it = document.find(key);
        if (it == document.end() || it->is_null())
            return fail(std::string("missing field `") + key + "`");
        if (!it->is_string())
            return fail(std::string("invalid type: `") + key + "` is not a string");
        return it->get<std::string>();
    };
    auto authorization = required("authorization_endpoint");
    if (!authorization)
        return std::unexpected(authorization.error());
    auto token = required("token_endpoint");
    if (!token)
        return std::unexpected(token.error());
    AuthServerMeta meta { .authorization_endpoint = *authorization, .token_endpoint = *token };
    if (auto it = document.find("registration_endpoint"); it != document.end() && !it->is_null()) {
        if (!it->is_string())
            return fail("invalid type: `registration_endpoint` is not a string");
        meta.registration_endpoint = it->get<std::string>();
    }
    return meta;
}

// Lists where the metadata may be, most specific first. For path /v1/mcp on host h, port 8443, the
// first is /.well-known/oauth-protected-resource/v1/mcp on h:8443 and the second is the same
// without /v1/mcp. Without a path both entries are equal, and an address that cannot be parsed
// gives an empty list.
std::vector<std::string> protected_resource_locations(std::string_view mcp_url)
{
    auto url = std::string(trim_unicode_space(mcp_url));
    while (url.ends_with('/'))
        url.pop_back();
    auto origin = parse_url_origin(url);
    if (!origin)
        return {};
    auto const default_port = origin->scheme == "https" ? "443" : "80";
    std::string base = origin->scheme + "://" + origin->host;
    // A default port is left out, 443 for https and 80 otherwise, so that the address has its
    // usual form.
    if (origin->port != default_port)
        base += ":" + origin->port;
    base += "/.well-known/oauth-protected-resource";
    std::string_view path = origin->path;
    // The query and fragment do not belong to the well-known path. With neither present,
    // find_first_of returns npos and substr keeps the whole path.
    path = path.substr(0, path.find_first_of("?#"));
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return { path.empty() ? base : base + "/" + std::string(path), base };
}

Result<json> oauth_get_json(std::string const& url)
{
    if (!oauth_url_allowed(url))
        return fail(refused_url_text(url));
    auto response = http_get(oauth_client_options(), HttpRequest { .url = url }, oauth_body_cap);
    if (!response)
        return std::unexpected(std::move(response).error());
    if (!http_success(response->status))
        return fail("GET " + http_url_for_log(url) + " → HTTP " + http_status_text(response->status));
    try {
        return json::parse(response->body);
    } catch (json::exception const& e) {
        return fail(std::string("JSON parse: ") + e.what());
    }
}

// Goes from the MCP address to the resource metadata, from there to the issuer, and from the
// issuer to its endpoints. It blocks for up to three requests in sequence.
Result<OauthDiscovery> discover_mcp_oauth_endpoints(std::string_view mcp_url)
{
    auto url = std::string(trim_unicode_space(mcp_url));
    while (url.ends_with('/'))
        url.pop_back();
    std::optional<ProtectedResourceMeta> meta;
    // The first location that both loads and reads correctly wins. Errors of single locations are
    // passed over, so the message after the loop cannot name their cause.
    for (auto const& location : protected_resource_locations(url)) {
        auto document = oauth_get_json(location);
        if (!document)
            continue;
        if (auto read = read_protected_resource_meta(*document)) {
            meta = std::move(*read);
            break;
        }
    }
    if (!meta)
        return fail("could not load OAuth protected-resource metadata for this MCP URL");
    std::string issuer;
    // When several authorization servers are listed, the first is used and the rest are not tried.
    // The single-value field counts only when the list is empty or absent.
    if (!meta->authorization_servers.empty())
        issuer = meta->authorization_servers.front();
    else if (meta->authorization_server)
        issuer = *meta->authorization_server;
    else
        return fail("no authorization_servers in resource metadata");
    while (issuer.ends_with('/'))
        issuer.pop_back();
    auto document = oauth_get_json(issuer + "/.well-known/oauth-authorization-server");
    if (!document)
        return std::unexpected(std::move(document).error());
    auto server = read_auth_server_meta(*document);
    if (!server)
        return fail("auth server meta: " + server.error().message);
    // Has to be taken before `meta` is moved in the next statement. Without a declared resource,
    // the trimmed MCP address without trailing slashes stands in.
    auto resource = meta->resource.value_or(url);
    return OauthDiscovery { .resource_meta = std::move(*meta), .server_meta = std::move(*server), .resource = std::move(resource) };
}

// ---- building blocks

std::string base64url_unpadded(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<unsigned char const*>(bytes.data()),
        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    // Padding is removed because this form goes into addresses and PKCE values. 32 bytes encode to
    // 44 characters with one equals sign, so 43 remain, and 16 bytes encode to 24 with two, so 22
    // remain.
    while (out.ends_with('='))
        out.pop_back();
    for (auto& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

// The hash is taken over the verifier's text as it is sent later, not over the random bytes behind
// it, as the S256 method requires.
std::string pkce_challenge_of(std::string_view verifier)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(verifier.data()), verifier.size(), digest.data());
    return base64url_unpadded(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
}

PkcePair make_pkce_pair()
{
    // 32 random bytes give 43 characters, the shortest verifier PKCE permits, so a smaller number
    // here would break the sign-in with servers that check the length.
    auto verifier = random_token(32);
    auto challenge = pkce_challenge_of(verifier);
    return { .verifier = std::move(verifier), .challenge = std::move(challenge) };
}

std::string make_oauth_state()
{
    return random_token(16);
}

Result<json> oauth_post_json(std::string const& url, json const& body)
{
    if (!oauth_url_allowed(url))
        return fail(refused_url_text(url));
    HttpRequest request { .url = url, .method = HttpMethod::post };
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = HttpRawBody { .content_type = "application/json", .bytes = body.dump() };
    auto response = http_send(oauth_client_options(), request, oauth_body_cap);
    if (!response)
        return std::unexpected(std::move(response).error());
    // A successful status with a body that is not JSON is an error of its own and does not reach
    // the HTTP error below.
    if (http_success(response->status)) {
        try {
            return json::parse(response->body);
        } catch (json::exception const& e) {
            return fail("JSON parse: " + std::string(e.what()) + "; body=" + cut_text(response->body, 120));
        }
    }
    return fail("POST " + http_url_for_log(url) + " → HTTP " + http_status_text(response->status) + ": "
        + cut_text(response->body, 200));
}

Result<ClientReg> read_client_reg(json const& document)
{
    if (!document.is_object())
        return fail("invalid type: expected a JSON object");
    auto id = document.find("client_id");
    if (id == document.end())
        return fail("missing field `client_id`");
    if (!id->is_string())
        return fail("invalid type: `client_id` is not a string");
    ClientReg reg { .client_id = id->get<std::string>() };
    // An absent or null secret means a public client. Any other value that is not a string rejects
    // the registration, so a malformed secret does not pass as none.
    if (auto secret = document.find("client_secret"); secret != document.end() && !secret->is_null()) {
        if (!secret->is_string())
            return fail("invalid type: `client_secret` is not a string");
        reg.client_secret = secret->get<std::string>();
    }
    return reg;
}

// ---- the loopback redirect

CallbackParams parse_callback_query(std::string_view target)
{
    CallbackParams params;
    auto question = target.find('?');
    if (question == std::string_view::npos)
        return params;
    auto query = target.substr(question + 1);
    // A second question mark ends the query: from /callback?code=a?x=1 only code=a is read.
    query = query.substr(0, query.find('?'));
    // A repeated name overwrites the earlier value. error=access_denied followed by
    // error_description=No gives "access_denied: No", and a description alone also counts as an
    // error. If the description comes first, a later error replaces it.
    for (auto& [name, raw] : query_pairs(query)) {
        auto value = utf8_lossy(raw);
        if (name == "code")
            params.code = std::move(value);
        else if (name == "state")
            params.state = std::move(value);
        else if (name == "error")
            params.error = std::move(value);
        else if (name == "error_description")
            params.error = params.error ? *params.error + ": " + value : value;
    }
    return params;
}

// `serve` is set in the last step, after the request line, the path and the Host field have
// passed. The early returns hand back the request without it, and handle() answers those with 404.
CallbackRequest parse_callback_request(std::string_view head, std::uint16_t port)
{
    CallbackRequest request;
    auto line_end = head.find('\n');
    if (line_end == std::string_view::npos)
        return request;
    auto line = head.substr(0, line_end);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    std::vector<std::string_view> words;
    // Runs of spaces count as one separator, so the word count below does not depend on the
    // spacing.
    for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        auto start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    if (words.size() != 3 || words[0] != "GET" || !words[2].starts_with("HTTP/1."))
        return request;
    auto target = words[1];
    // The path has to match exactly once the query is cut off, so /callback/ and /callbackx are
    // refused.
    if (target.substr(0, target.find('?')) != "/callback")
        return request;
    std::optional<std::string_view> host;
    auto rest = head.substr(line_end + 1);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto header = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (header.ends_with('\r'))
            header.remove_suffix(1);
        if (header.empty())
            break;
        auto colon = header.find(':');
        // A header line without a colon refuses the whole request instead of being skipped.
        if (colon == std::string_view::npos)
            return request;
        if (ascii_iequals(trim_unicode_space(header.substr(0, colon)), "host")) {
            if (host)
                return request; // two Host fields
            host = trim_unicode_space(header.substr(colon + 1));
        }
    }
    // The browser sends the host and port from redirect_uri, so this must be the same text. A
    // request made under another name, even localhost, is not served, although it reaches the same
    // port. Changing redirect_uri means changing this too.
    if (!host || *host != "127.0.0.1:" + std::to_string(port))
        return request;
    request.serve = true;
    request.params = parse_callback_query(target);
    return request;
}

// ---- status table

void set_mcp_oauth_state(std::string const& name, McpOauthState state)
{
    auto& table = oauth_states();
    std::lock_guard lock(table.mutex);
    // Replaces the former state of that server completely. Entries are not removed, so the last
    // outcome stays readable until the next sign-in starts.
    table.states[name] = std::move(state);
}

std::optional<McpOauthState> mcp_oauth_state(std::string const& name)
{
    auto& table = oauth_states();
    std::lock_guard lock(table.mutex);
    auto it = table.states.find(name);
    if (it == table.states.end())
        return std::nullopt;
    // Hands out a copy, so the caller can read it after the lock is released while a sign-in
    // thread writes a new state.
    return it->second;
}

// A server without an entry is reported as idle with ok true, so polling before the first sign-in
// is no error. Only the error phase sets ok to false, with its text under both `message` and
// `error`.
nlohmann::ordered_json mcp_oauth_status_reply(std::string const& name)
{
    nlohmann::ordered_json reply;
    auto state = mcp_oauth_state(name);
    if (!state) {
        reply = { { "ok", true }, { "server", name }, { "phase", "idle" }, { "message", "no in-flight OAuth" } };
        return reply;
    }
    switch (state->phase) {
    case OauthPhase::pending: {
        // Measured on the steady clock, so changing the system time does not distort the seconds
        // shown.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state->started).count();
        reply = { { "ok", true }, { "server", name }, { "phase", "pending" },
            { "message", "waiting for browser consent… (" + std::to_string(secs) + "s)" } };
        break;
    }
    case OauthPhase::success:
        reply = { { "ok", true }, { "server", name }, { "phase", "success" }, { "message", state->message } };
        break;
    case OauthPhase::error:
        reply = { { "ok", false }, { "server", name }, { "phase", "error" }, { "message", state->message },
            { "error", state->message } };
        break;
    }
    return reply;
}

// ---- sign-in

nlohmann::ordered_json to_json(McpOauthStart const& start)
{
    return { { "ok", true }, { "server", start.server }, { "authUrl", start.auth_url }, { "redirectUri", start.redirect_uri },
        { "message", "Open the URL, sign in to the provider, then wait for App to capture the callback." } };
}

// Returns as soon as the browser address is known, and the outcome is read later through the
// status table. Every step that can return an error comes before the running table is touched, so
// a failed start leaves an earlier sign-in of the same server waiting undisturbed. It blocks on
// several network requests first.
Result<McpOauthStart> begin_mcp_oauth_login(std::string_view name_text)
{
    auto const name = std::string(trim_unicode_space(name_text));
    if (name.empty())
        return fail("server name required");
    if (name.starts_with('-') || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return fail("invalid server name");
    mirror_user_mcp_into_home(load_app_settings().session_data_mode);
    auto defs = collect_mcp_server_defs(std::nullopt);
    auto def = std::ranges::find_if(defs, [&](McpServerDef const& d) { return d.name == name; });
    if (def == defs.end())
        return fail("MCP server '" + name
            + "' not found under App agent-home / ~/.pelmor. Add it first (Settings → MCP or dovu mcp add).");
    auto const url = def->url ? std::string(trim_unicode_space(*def->url)) : std::string();
    if (url.empty())
        return fail("'" + name + "' is not an HTTP MCP server (no url)");
    auto discovery = discover_mcp_oauth_endpoints(url);
    if (!discovery)
        return std::unexpected(std::move(discovery).error());
    // A reference into `discovery`, which therefore must not be moved from while `server` is in
    // use.
    auto const& server = discovery->server_meta;
    // Checked here because the browser opens this address and no request function of this code
    // sees it. The registration and token endpoints are checked by the functions that post to
    // them.
    if (!oauth_url_allowed(server.authorization_endpoint))
        return fail(refused_url_text(server.authorization_endpoint));

    // The hint of 1 says that one thread runs the loop. Calling stop() from another thread, as a
    // newer sign-in does, is still allowed.
    auto context = std::make_shared<asio::io_context>(1);
    auto listener = std::make_shared<tcp::acceptor>(*context);
    boost::system::error_code error;
    // Port 0 lets the system pick a free port, and the address keeps the listener off the network.
    // It is opened before the registration because the redirect address being registered contains
    // the port.
    tcp::endpoint const loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener->open(loopback.protocol(), error);
    if (!error)
        listener->bind(loopback, error);
    if (!error)
        listener->listen(128, error);
    if (error)
        return fail(error.message());
    auto const port = listener->local_endpoint(error).port();
    if (error)
        return fail(error.message());
    auto const redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    auto pkce = make_pkce_pair();
    auto state = make_oauth_state();

    // From here on an error return destroys the listener and the context, which frees the port.
    if (!server.registration_endpoint)
        return fail("authorization server has no registration_endpoint; use TUI /mcps → i");
    // Each sign-in registers a new client, since the port in the redirect address changes between
    // runs. The method `none` asks for a public client that proves itself through PKCE. Should the
    // server issue a secret anyway, it is kept in the flow and sent with the exchange.
    json registration = {
        { "client_name", "Pelmor GUI" },
        { "grant_types", { "authorization_code", "refresh_token" } },
        { "redirect_uris", { redirect_uri } },
        { "response_types", { "code" } },
        { "token_endpoint_auth_method", "none" },
    };
    auto registered = oauth_post_json(*server.registration_endpoint, registration);
    if (!registered)
        return std::unexpected(std::move(registered).error());
    auto client = read_client_reg(*registered);
    if (!client)
        return fail("client reg parse: " + client.error().message);

    std::string scope;
    for (auto const& item : discovery->resource_meta.scopes_supported)
        scope += (scope.empty() ? "" : " ") + item;
    if (discovery->resource_meta.scopes_supported.empty())
        scope = "openid profile email offline_access";
    // One listed item may itself contain several words, so the joined text is split again at
    // blanks. The scopes "read write" become "read write offline_access", while a list already
    // naming it in any letter case is left alone. This scope is what commonly makes a server issue
    // a refresh token.
    bool has_offline = false;
    for (std::size_t i = 0; i < scope.size();) {
        auto end = scope.find_first_of(" \t\n", i);
        auto word = std::string_view(scope).substr(i, end == std::string::npos ? std::string::npos : end - i);
        has_offline = has_offline || ascii_iequals(word, "offline_access");
        if (end == std::string::npos)
            break;
        i = end + 1;
    }
    if (!has_offline)
        scope += " offline_access";

    auto const query = form_urlencode_pairs({
        { "response_type", "code" },
        { "client_id", client->client_id },
        { "redirect_uri", redirect_uri },
        { "scope", scope },
        { "code_challenge", pkce.challenge },
        { "code_challenge_method", "S256" },
        { "resource", discovery->resource },
        { "state", state },
    });
    auto const& endpoint = server.authorization_endpoint;
    // An authorization endpoint may already have a query, in which case the parameters are added
    // with an ampersand instead of a second question mark.
    auto const auth_url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + query;

    McpOAuthFlow flow { .server = name,
        .state = std::move(state),
        .code_verifier = std::move(pkce.verifier),
        .redirect_uri = redirect_uri,
        .client_id = client->client_id,
        .client_secret = client->client_secret,
        .token_endpoint = server.token_endpoint,
        .resource = discovery->resource,
        .context = context,
        .listener = listener,
        .port = port,
        .headers = def->headers };
    {
        auto& running = running_flows();
        std::lock_guard lock(running.mutex);
        if (auto it = running.flows.find(name); it != running.flows.end())
            it->second.context->stop(); // the earlier listener closes; its outcome is dropped
        // Stopping the old loop, drawing the number and replacing the entry happen under one lock,
        // so two simultaneous starts cannot both count as current. The number must be in `flow`
        // before it moves to the thread, which compares it at the end.
        flow.generation = ++running.next;
        running.flows[name] = FlowControl { .context = context, .generation = flow.generation };
    }
    // Set before the thread starts. Otherwise a sign-in that ended quickly could have its outcome
    // overwritten by pending.
    set_mcp_oauth_state(name, { .phase = OauthPhase::pending, .message = auth_url, .started = std::chrono::steady_clock::now() });
    logging::logger(oauth_log)->info("mcp oauth sign-in started server={} redirect={}", name, redirect_uri);
    // Nobody joins this thread. It owns the flow and ends with the redirect, the consent timeout
    // or a newer start.
    std::thread([flow = std::move(flow)]() mutable { finish_mcp_oauth_login(std::move(flow)); }).detach();
    return McpOauthStart { .server = name, .auth_url = auth_url, .redirect_uri = redirect_uri };
}

// ---- refresh

std::string_view refresh_outcome_name(RefreshOutcome outcome)
{
    switch (outcome) {
    case RefreshOutcome::StillValid:
        return "StillValid";
    case RefreshOutcome::Refreshed:
        return "Refreshed";
    case RefreshOutcome::NoCredentials:
        return "NoCredentials";
    case RefreshOutcome::NeedsReauth:
        return "NeedsReauth";
    }
    // Reached only for a value outside the enumeration.
    return "NeedsReauth";
}

RefreshOutcome refresh_mcp_oauth_token(std::string_view name_text, bool force)
{
    auto const name = std::string(trim_unicode_space(name_text));
    if (name.empty())
        return RefreshOutcome::NoCredentials;
    // Taken before the entry is loaded. A second unforced caller waits, then reads the entry the
    // first one renewed and gets StillValid, instead of sending a refresh token that the server
    // may have already replaced.
    std::lock_guard lock(refresh_mutex());
    auto log = logging::logger(oauth_log);
    auto entry = load_mcp_credentials(name);
    if (!entry)
        return RefreshOutcome::NoCredentials;
    if (!force) {
        auto const now = unix_now_seconds();
        // Renews five minutes ahead of expiry: at time 1000 an entry expiring at 1301 is still
        // valid and one expiring at 1300 is refreshed. An entry without an expiry time counts as
        // valid, and only a forced call renews it.
        if (!entry->expires_at || *entry->expires_at > now + 300)
            return RefreshOutcome::StillValid;
        if (!entry->refresh_token) {
            log->info("access near/expired but no refresh_token — re-auth required server={}", name);
            return RefreshOutcome::NeedsReauth;
        }
    } else if (!entry->refresh_token) {
        return RefreshOutcome::NeedsReauth;
    }
    if (!entry->client_id) {
        log->info("access near/expired but no client_id — re-auth required server={}", name);
        return RefreshOutcome::NeedsReauth;
    }
    std::string resource = entry->resource.value_or("");
    // Entries without a resource take the address of the definition with the same name. If there
    // is none the text stays empty, and the request below then leaves the parameter out.
    if (resource.empty()) {
        for (auto const& def : collect_mcp_server_defs(std::nullopt)) {
            if (def.name == name) {
                resource = def.url.value_or("");
                break;
            }
        }
    }
    std::string endpoint = entry->token_endpoint.value_or("");
    // Costs extra requests and is needed only for entries stored without a token endpoint. The
    // endpoint found is passed on when the new token is stored.
    if (endpoint.empty()) {
        auto discovered = discover_mcp_oauth_endpoints(resource);
        if (!discovered) {
            log->warn("token_endpoint missing and discovery failed server={} error={}", name, discovered.error().message);
            return RefreshOutcome::NeedsReauth;
        }
        endpoint = discovered->server_meta.token_endpoint;
    }
    log->info("access token expired or nearly expired, refreshing server={}", name);
    std::vector<std::pair<std::string, std::string>> pairs {
        { "grant_type", "refresh_token" },
        { "refresh_token", *entry->refresh_token },
        { "client_id", *entry->client_id },
    };
    if (!resource.empty())
        pairs.emplace_back("resource", resource);
    if (entry->client_secret)
        pairs.emplace_back("client_secret", *entry->client_secret);
    // Network errors, refusals and unreadable answers all end as NeedsReauth. Nothing is written
    // to the store on these paths, so a later call can try again with the same refresh token.
    auto failed = [&](std::string const& error) {
        log->warn("token refresh failed — re-authorization required server={} error={}", name, error);
        return RefreshOutcome::NeedsReauth;
    };
    auto response = post_token_form(endpoint, pairs, entry->client_id, entry->client_secret);
    if (!response)
        return failed(response.error().message);
    if (!http_success(response->status))
        return failed("token refresh HTTP " + http_status_text(response->status) + ": "
            + redact_secrets_in_text(cut_text(response->body, 240)));
    auto token = parse_token_response(response->body);
    if (!token)
        return failed("refresh token JSON: " + token.error().message);
    // The endpoint and resource are passed as resolved above, not as loaded. Unlike after a
    // sign-in, no headers are given.
    auto stored = persist_mcp_oauth_token(name, *token, *entry->client_id, entry->client_secret, endpoint, resource, std::nullopt);
    if (!stored) {
        log->warn("refreshed token but failed to persist server={} error={}", name, stored.error().message);
        // The server did issue a token, but it did not reach the store, and sessions work from the
        // stored entry, so this does not count as refreshed.
        return RefreshOutcome::NeedsReauth;
    }
    log->info("refreshed access token server={}", name);
    return RefreshOutcome::Refreshed;
}

// Tries the definitions whose address matches the host, one after another, and blocks for their
// requests. One success is enough to lift the mark from the host.
void forced_mcp_token_refresh(std::string const& host_text)
{
    auto const host = ascii_lower(host_text);
    auto log = logging::logger(inject_log);
    bool restored = false;
    for (auto const& def : collect_mcp_server_defs(std::nullopt)) {
        if (!def.url || trim_unicode_space(*def.url).empty())
            continue;
        auto key = strip_url_scheme(*def.url);
        if (!key || *key != host)
            continue;
        // Forced, because the server has just refused the token although its stored expiry time
        // may still lie ahead. An unforced call would answer StillValid and change nothing.
        auto outcome = refresh_mcp_oauth_token(def.name, true);
        if (outcome == RefreshOutcome::Refreshed) {
            log->info("forced silent refresh after AuthRequired succeeded server={} host={}", def.name, host);
            restored = true;
        } else {
            log->debug("forced silent refresh after AuthRequired did not restore token server={} host={} result={}", def.name,
                host, refresh_outcome_name(outcome));
        }
    }
    // Without a successful refresh the mark stays in place.
    if (restored)
        unmark_auth_required_host(host);
}

} // namespace pelmor::mcp
