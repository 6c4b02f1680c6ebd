#include "agent/config/provider_tables.hpp"
#include "agent/config/providers.hpp"
#include "foundation/child_run/child_run.hpp"
#include "foundation/http/http_client.hpp"
#include "relay_stream_proxy/relay_server.hpp"
#include "support/descriptor_limit.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <thread>

#include <sys/stat.h>

namespace pelmor::relay {
namespace {

    using nlohmann::json;

    // The relay with a stand-in gateway behind it, and an agent home whose config.toml names
    // the providers the cases use.
    class RelayServer : public ::testing::Test {
    protected:
        // The relay has to be started before the config is written, because the tables contain its
        // port. The ASSERT checks leave SetUp at once on failure, and the test body is then not
        // run.
        void SetUp() override
        {
            ASSERT_TRUE(standin.running());
            set_relay_limits({});
            auto port = ensure_relay_stream_proxy();
            ASSERT_TRUE(port) << port.error().message;
            relay = "http://127.0.0.1:" + std::to_string(*port);
            auto up = standin.origin();
            test::write_file(agent_home_config_path(),
                "[models]\ndefault = \"gw\"\n\n"
                "[model.acme]\nbase_url = \"" + relay_url_for(*port, "acme") + "\"\napp_upstream_base_url = \"" + up
                    + "/\"\n\n"
                    "[model.gw]\nbase_url = \"" + relay_url_for(*port, "gw") + "\"\napp_upstream_base_url = \"" + up
                    + "/v1\"\n\n"
                    "[model.loop]\nbase_url = \"" + relay_url_for(*port, "loop") + "\"\napp_upstream_base_url = \" \"\n\n"
                    "[model.bare]\nmodel = \"m\"\n\n"
                    "[model.self]\nbase_url = \"http://127.1:" + std::to_string(*port) + "/v1\"\n\n"
                    "[model.selfv6]\nbase_url = \"http://[::ffff:127.0.0.1]:" + std::to_string(*port) + "/v1\"\n\n"
                    "[model.down]\nbase_url = \"https://127.0.0.1:1/v1\"\n");
        }
        // Cases shrink the limits to a few bytes or one exchange; without this reset, tests run
        // later in the same process would inherit them.
        void TearDown() override { set_relay_limits({}); }

        // Sends one request to the relay with the path exactly as given, so cases can pass odd
        // slashes, escapes and queries. An error status such as 502 is still a successful result
        // here; the error side means that no usable answer arrived. The method goes in by name,
        // which lets a case use one like PROPFIND.
        Result<HttpResponse> send(std::string const& method, std::string const& path, std::string body = {},
            std::vector<std::pair<std::string, std::string>> headers = {})
        {
            HttpRequest request { .url = relay + path, .headers = std::move(headers) };
            request.method_name = method;
            // An empty string means no body at all, not a JSON body of length zero.
            if (!body.empty())
                request.body = HttpRawBody { "application/json", std::move(body) };
            HttpClientOptions options;
            options.total_timeout = std::chrono::seconds(30);
            // The request goes to the loopback address, so a proxy chosen for normal traffic must
            // not take part.
            options.use_proxy_choice = false;
            return http_send(options, request, 64u * 1024 * 1024);
        }

        // Starts a Node script that reads the given provider and model through the relay, and
        // returns the JSON report it prints. If the child can't be run the result is null, and if
        // the output isn't JSON it is a discarded value; both are recorded as failures here, while
        // the caller carries on.
        json read_with_clients(std::string const& provider, std::string const& model, std::string const& kind = "chat")
        {
            auto ran = run_child({ .program = "node",
                                     .arguments = { test::fixtures_dir() / "standins" / "relay_reader.mjs",
                                         relay + "/r/" + provider + "/v1", model, kind } },
                { .time_limit = std::chrono::seconds(60) });
            EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
            if (!ran)
                return {};
            // Parsing with exceptions turned off lets the next check show the child's output and
            // errors instead of ending the test with a bare parse exception.
            auto parsed = json::parse(ran->stdout_text(), nullptr, false);
            EXPECT_FALSE(parsed.is_discarded()) << ran->stdout_text() << ran->stderr_text();
            return parsed;
        }

        // With one exchange allowed, the held one answers a second request "busy"; once its
        // client has gone, the relay serves again.
        void expect_busy_until_the_client_goes(boost::asio::ip::tcp::socket& client)
        {
            // Needs max_exchanges set to 1 and the caller's exchange still open; otherwise this
            // probe would be served and the 502 check would fail.
            auto busy = send("GET", "/r/acme/v1/bytes?n=3");
            ASSERT_TRUE(busy) << busy.error().message;
            EXPECT_EQ(busy->status, 502) << busy->body;
            boost::system::error_code ignored;
            // The overloads with an error code are used because the other side may already have
            // dropped the connection, and the throwing ones would then end the test.
            client.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            client.close(ignored);
            // The relay notices the lost client in its own time, so the probe is repeated. While
            // the slot is still taken it gets 502; the first 200 with "zzz" (n=3 gives three
            // letters) proves that the slot was released.
            EXPECT_TRUE(test::eventually([&] {
                auto answer = send("GET", "/r/acme/v1/bytes?n=3");
                return answer && answer->status == 200 && answer->body == "zzz";
            }, std::chrono::seconds(60)));
        }

        test::TempDir home;
        // Declared before ca_env, which takes the CA file's path from it. Members are built in
        // this order and destroyed in reverse.
        test::Standin standin { { "gateway", "echo" } };
        test::ScopedEnv home_env { "PELMOR_GUI_HOME", home.path().string() };
        test::ScopedEnv ca_env { "PELMOR_GUI_HTTP_CA_FILE", standin.ca_file().string() };
        // Scheme, address and port without a trailing slash, since the paths passed to send start
        // with one. Filled in by SetUp once the port is known.
        std::string relay;
    };

    TEST_F(RelayServer, ForwardsMethodPathQueryHeadersAndBody)
    {
        // What the client asks for, and the path and query the provider should then receive.
        struct Case {
            char const* method;
            char const* path;
            char const* upstream_path;
            char const* query;
        };
        // The relay takes off "/r/acme" and a following "/v1", then joins the rest to the
        // upstream: /r/acme/v1/echo/models?limit=5&key=k arrives as /echo/models with
        // ?limit=5&key=k. The third row has no "/v1" and a doubled slash, which must come out as
        // one; in the last row a lone "?" counts as no query.
        Case const cases[] = {
            { "POST", "/r/acme/v1/echo/chat/completions", "/echo/chat/completions", "" },
            { "GET", "/r/acme/v1/echo/models?limit=5&key=k", "/echo/models", "?limit=5&key=k" },
            { "PATCH", "/r/acme//echo/x", "/echo/x", "" },
            { "PROPFIND", "/r/acme/v1/echo/dav?", "/echo/dav", "" },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.path);
            // GET goes without a body, so its echo is expected to be empty. X-Twice is sent two
            // times to show which value survives: the provider sees only the last one, "2".
            auto answer = send(c.method, c.path, std::string(c.method) == "GET" ? "" : R"({"q":1})",
                { { "Authorization", "Bearer sk-client" }, { "Accept-Encoding", "gzip" }, { "X-Twice", "1" },
                    { "X-Twice", "2" } });
            ASSERT_TRUE(answer) << answer.error().message;
            ASSERT_EQ(answer->status, 200) << answer->body;
            EXPECT_EQ(answer->header("content-type"), "application/json");
            auto echo = json::parse(answer->body);
            EXPECT_EQ(echo["method"], c.method);
            EXPECT_EQ(echo["path"], c.upstream_path);
            EXPECT_EQ(echo["query"], c.query);
            EXPECT_EQ(echo["headers"]["authorization"], "Bearer sk-client");
            // The client's wish for gzip stops at the relay, while its Authorization header passes
            // through unchanged.
            EXPECT_FALSE(echo["headers"].contains("accept-encoding"));
            EXPECT_EQ(echo["headers"]["x-twice"], "2");
            EXPECT_EQ(echo["body"], std::string(c.method) == "GET" ? "" : R"({"q":1})");
        }
        // /r/acme/v1beta/models keeps "beta"; the provider's 404 comes back as it was.
        auto beta = send("GET", "/r/acme/v1beta/models");
        ASSERT_TRUE(beta);
        EXPECT_EQ(beta->status, 404);
        EXPECT_EQ(beta->header("content-type"), "application/json");
    }

    TEST_F(RelayServer, OwnFailuresAnswerTheErrorRecord)
    {
        struct Case {
            char const* path;
            std::string message;
        };
        Case const cases[] = {
            { "/x/acme/v1", "expected /r/{provider}/\u2026 got /x/acme/v1" },
            { "/", "expected /r/{provider}/\u2026 got /" },
            { "/r/", "missing provider id in path" },
            { "/r/acme", "missing provider id in path" },
            { "/r/ACME/v1/models", "unknown provider `ACME` for proxy" },
            { "/r/ac%6De/v1/models", "unknown provider `ac%6De` for proxy" },
            { "/r/loop/v1/models", "provider `loop` missing app_upstream_base_url" },
            { "/r/bare/v1/models", "provider `bare` has no upstream base_url" },
            { "/r/self/v1/models", "provider `self` upstream points at the relay itself" },
            { "/r/selfv6/v1/models", "provider `selfv6` upstream points at the relay itself" },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.path);
            auto answer = send("GET", c.path);
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(answer->status, 502);
            // The body is JSON but is labelled as plain text, and clients may see that label, so
            // it is pinned here.
            EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(answer->body, relay_error_record(c.message));
        }
        // The loop builds its expected bodies with this same function, so the literal is what
        // fixes the record's actual shape.
        EXPECT_EQ(relay_error_record("missing provider id in path"),
            R"({"error":{"message":"missing provider id in path","type":"proxy_error"}})");
        // Only the "upstream: " prefix is compared, because the rest describes a connection
        // failure and its wording can vary.
        auto down = send("GET", "/r/down/v1/models");
        ASSERT_TRUE(down);
        EXPECT_EQ(down->status, 502);
        EXPECT_TRUE(json::parse(down->body)["error"]["message"].get<std::string>().starts_with("upstream: "))
            << down->body;

        // A config.toml that is a FIFO is not waited on: the provider is unknown.
        std::filesystem::remove(agent_home_config_path());
        // Opening a FIFO for reading normally blocks until some writer opens it, and none ever
        // does here. The answer also shows that the relay looks at the file again for a new
        // request, since acme was defined in the one just removed.
        ASSERT_EQ(::mkfifo(agent_home_config_path().c_str(), 0600), 0);
        auto fifo = send("GET", "/r/acme/v1/models");
        ASSERT_TRUE(fifo) << fifo.error().message;
        EXPECT_EQ(fifo->body, relay_error_record("unknown provider `acme` for proxy"));
    }

    TEST_F(RelayServer, BodiesAndAnswersAreCapped)
    {
        // The relay's own limit: a body of 32 MiB and one byte is refused (the exact limit
        // is shown below with a small one, to keep the test quick).
        auto past_limit = send("POST", "/r/acme/v1/bytes?n=1", std::string(32u * 1024 * 1024 + 1, 'b'));
        ASSERT_TRUE(past_limit) << past_limit.error().message;
        EXPECT_EQ(past_limit->status, 502);
        EXPECT_EQ(past_limit->body, relay_error_record("read body: body limit exceeded"));
        ASSERT_TRUE(standin.reset());

        // Starts from the current limits and changes two of them, so the others keep their
        // defaults.
        auto limits = relay_limits();
        limits.max_request_body = 4096;
        limits.max_answer_body = 10000;
        set_relay_limits(limits);
        // The limit is inclusive: 4096 bytes arrive whole at the provider, while the 4097 sent
        // next are refused with the same record as the large body above.
        auto exact = send("POST", "/r/acme/v1/echo/x", std::string(4096, 'b'));
        ASSERT_TRUE(exact) << exact.error().message;
        EXPECT_EQ(exact->status, 200) << exact->body;
        EXPECT_EQ(json::parse(exact->body)["body"].get<std::string>().size(), 4096u);
        auto over = send("POST", "/r/acme/v1/echo/x", std::string(4097, 'b'));
        ASSERT_TRUE(over) << over.error().message;
        EXPECT_EQ(over->status, 502);
        EXPECT_EQ(over->body, relay_error_record("read body: body limit exceeded"));
        // An answer of 20000 bytes against a cap of 10000 is replaced by the relay's own 502, not
        // cut short and passed on with the provider's status.
        auto big = send("GET", "/r/acme/v1/bytes?n=20000");
        ASSERT_TRUE(big);
        EXPECT_EQ(big->status, 502);
        EXPECT_EQ(big->body, relay_error_record("upstream body: response body exceeds 10000 bytes"));
        // The relay goes on serving.
        auto after = send("GET", "/r/acme/v1/bytes?n=10");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->body, std::string(10, 'z'));
    }

    TEST_F(RelayServer, ProviderStatusAndTypePassThrough)
    {
        // The request asks for a stream but the provider refuses it, so status, type and body must
        // come back as an ordinary answer, without being wrapped as events or as the relay's own
        // error.
        ASSERT_TRUE(standin.fault({ { "path", "/v1/chat" }, { "kind", "status" }, { "status", 429 }, { "body", "slow down" } }));
        auto answer = send("POST", "/r/gw/v1/chat/completions", R"({"model":"plain","stream":true})");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 429);
        EXPECT_EQ(answer->header("content-type"), "application/json");
        EXPECT_EQ(answer->body, R"({"error":{"message":"slow down"}})");
    }

    TEST_F(RelayServer, StreamsReachTheOpenAiClientClean)
    {
        // What the client must read for each of the four models below, whatever form the provider
        // gave its stream; the empty fourth entry is expected as well.
        std::vector<std::string> const words { "w1 ", "w2 ", "w3 ", "" };
        for (auto model : { "plain", "gateway", "split", "crlf" }) {
            SCOPED_TRACE(model);
            auto read = read_with_clients("gw", model);
            ASSERT_TRUE(read.is_object());
            EXPECT_TRUE(read["clientError"].is_null()) << read.dump();
            EXPECT_EQ(read["client"], json(words)) << read.dump();
            EXPECT_TRUE(read["ok"].get<bool>()) << read.dump();
            EXPECT_EQ(read["contentType"], "text/event-stream");
            // The client may well ignore stray fields, so the event data is also searched directly
            // for the provider's markers that must not get through.
            for (auto const& data : read["oracle"]) {
                auto text = data.get<std::string>();
                EXPECT_EQ(text.find("NOID"), std::string::npos);
                EXPECT_EQ(text.find("x-opencode-type"), std::string::npos);
                EXPECT_EQ(text.find("normalizedUsage"), std::string::npos);
            }
        }
        // The same words through the other kind of stream, where no empty entry follows them.
        auto responses = read_with_clients("gw", "gateway", "responses");
        EXPECT_EQ(responses["client"], json(std::vector<std::string> { "w1 ", "w2 ", "w3 " })) << responses.dump();
        for (auto const& data : responses["oracle"])
            EXPECT_EQ(data.get<std::string>().find("NOSEQ"), std::string::npos);
        auto bad = read_with_clients("gw", "badutf8");
        EXPECT_TRUE(bad["clientError"].is_null()) << bad.dump();
        EXPECT_TRUE(bad["ok"].get<bool>()) << bad.dump();
        // Each EF BF BD is U+FFFD, the replacement character, so two of them stand between "a" and
        // "b". The literal is split before "b" because that letter is a hex digit and would
        // otherwise be read as part of the escape.
        EXPECT_EQ(bad["client"][0], "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    }

    TEST_F(RelayServer, StreamFaultsEndCleanlyAndOthersGoOn)
    {
        auto limits = relay_limits();
        // Small enough for the "bigevent" stream to exceed it quickly; the time limit on the next
        // line is what ends the "hang" stream after three seconds.
        limits.max_event = 256 * 1024;
        limits.upstream_time_limit = std::chrono::seconds(3);
        set_relay_limits(limits);
        // An event that never ends and a provider that goes silent: the stream ends normally
        // with what came before; a plain stream alongside them is untouched.
        std::optional<Result<HttpResponse>> big;
        std::optional<Result<HttpResponse>> hang;
        // Both faulty streams run on their own threads so that the plain one is read while they
        // are in progress.
        std::thread first([&] { big = send("POST", "/r/gw/v1/chat/completions", R"({"model":"bigevent","stream":true})"); });
        std::thread second([&] { hang = send("POST", "/r/gw/v1/chat/completions", R"({"model":"hang","stream":true})"); });
        auto plain = read_with_clients("gw", "plain");
        // Both joins must come before the first ASSERT: it returns from the function on failure,
        // and destroying a thread that is still joinable ends the process. They also make the
        // results safe to read here.
        first.join();
        second.join();
        EXPECT_EQ(plain["client"], json(std::vector<std::string> { "w1 ", "w2 ", "w3 ", "" })) << plain.dump();
        ASSERT_TRUE(*big) << big->error().message;
        EXPECT_EQ((*big)->status, 200);
        // The status is still 200, and nothing of the unfinished event reaches the client.
        EXPECT_EQ((*big)->body, "");
        ASSERT_TRUE(*hang) << hang->error().message;
        EXPECT_EQ((*hang)->status, 200);
        // The one event sent before the silence was passed on; reaching the time limit doesn't
        // turn it into an error.
        EXPECT_TRUE((*hang)->body.starts_with("data: {\"id\":\"chatcmpl-standin\"")) << (*hang)->body;
    }

    TEST_F(RelayServer, ASlowClientHoldsTheProviderBackAndAGoneClientEndsTheExchange)
    {
        // One exchange at a time: a second request is answered only once the first has ended.
        auto limits = relay_limits();
        // With a single slot, the answer to any other request tells whether this exchange is still
        // held, which the helper at the end relies on.
        limits.max_exchanges = 1;
        set_relay_limits(limits);
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::socket client(io);
        // A plain socket reads only when told to, so the test can stop reading in the middle of
        // the stream.
        client.connect({ asio::ip::address_v4::loopback(), relay_proxy_port() });
        std::string const body = R"({"model":"endless","stream":true})";
        std::string const request = "POST /r/gw/v1/chat/completions HTTP/1.1\r\nHost: relay\r\n"
                                    "Content-Type: application/json\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(client, asio::buffer(request));
        std::string start(64 * 1024, '\0');
        // Returns only when all 64 KiB are filled, so the stream is well under way before the
        // client stops reading. The model is "endless", so the exchange can't finish by itself and
        // free its slot.
        asio::read(client, asio::buffer(start));
        EXPECT_TRUE(start.starts_with("HTTP/1.1 200")) << start.substr(0, 200);
        // The client stops reading: the relay stops reading too, and the provider waits.
        EXPECT_TRUE(test::eventually([&] { return standin.stats()["streams"]["blocked"] == true; }, std::chrono::seconds(60)))
            << standin.stats().dump();
        // The client goes away in the middle of the stream: the exchange ends.
        expect_busy_until_the_client_goes(client);
    }

    TEST_F(RelayServer, AClientGoneWhileTheProviderIsSilentEndsTheExchange)
    {
        // One exchange at a time: while the first is held, a second is answered "busy".
        auto limits = relay_limits();
        limits.max_exchanges = 1;
        set_relay_limits(limits);
        namespace asio = boost::asio;
        struct Case {
            char const* what;
            char const* body;
            std::optional<json> fault;
        };
        // The two waits differ: in the first the client already has its head and one event, in the
        // second it has received nothing. Neither gives the relay a write that could fail, so it
        // has to notice the closed connection in another way.
        Case const cases[] = {
            { "a stream whose provider goes silent after one event", R"({"model":"hang","stream":true})", std::nullopt },
            { "a whole answer whose provider never sends its head", R"({"model":"plain"})",
                json { { "path", "/v1/chat" }, { "kind", "stallHead" } } },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            // Drops what the previous case left behind; the second one depends on the request list
            // being empty at its start.
            ASSERT_TRUE(standin.reset());
            if (c.fault)
                ASSERT_TRUE(standin.fault(*c.fault));
            asio::io_context io;
            asio::ip::tcp::socket client(io);
            client.connect({ asio::ip::address_v4::loopback(), relay_proxy_port() });
            std::string const body = c.body;
            std::string const request = "POST /r/gw/v1/chat/completions HTTP/1.1\r\nHost: relay\r\n"
                                        "Content-Type: application/json\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\n\r\n" + body;
            asio::write(client, asio::buffer(request));
            if (c.fault) {
                ASSERT_TRUE(test::eventually([&] { return !standin.requests().empty(); }, std::chrono::seconds(60)));
            } else {
                // Everything the provider sent has reached the client: nothing more is written.
                std::string received;
                std::array<char, 4096> piece {};
                bool failed = false;
                // Each completed read starts the next until the event's id has been seen or an
                // error occurs. The callbacks hold references to these locals, which works because
                // they run only inside run_for below.
                std::function<void()> read_on = [&] {
                    client.async_read_some(asio::buffer(piece), [&](boost::system::error_code error, std::size_t n) {
                        received.append(piece.data(), n);
                        failed = static_cast<bool>(error);
                        // The search covers everything received so far, as the id may be split
                        // between two reads.
                        if (!failed && received.find("chatcmpl-standin") == std::string::npos)
                            read_on();
                    });
                };
                read_on();
                // Returns as soon as no read is pending, or after 60 seconds; a blocking read
                // would have no such bound. A timeout leaves failed false, and the check for the
                // id further down catches it.
                io.run_for(std::chrono::seconds(60));
                ASSERT_FALSE(failed);
                ASSERT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
                ASSERT_NE(received.find("chatcmpl-standin"), std::string::npos) << received;
            }
            expect_busy_until_the_client_goes(client);
        }
    }

    TEST_F(RelayServer, AnHttp10ClientGetsAPlainStreamEndedByTheConnection)
    {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::socket client(io);
        client.connect({ asio::ip::address_v4::loopback(), relay_proxy_port() });
        std::string const body = R"({"model":"gateway","stream":true})";
        // HTTP/1.0 has no chunked encoding, so the only way to mark the end of a stream of unknown
        // length is to close the connection, even though the client asks for keep-alive.
        std::string const request = "POST /r/gw/v1/chat/completions HTTP/1.0\r\nConnection: keep-alive\r\n"
                                    "Content-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(client, asio::buffer(request));
        std::string answer;
        boost::system::error_code error;
        // Reads until the other side closes. The expected error is end of file; a reset would give
        // a different code and fail the next check.
        asio::read(client, asio::dynamic_buffer(answer), error);
        EXPECT_EQ(error, asio::error::eof);
        auto split = answer.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << answer;
        auto head = answer.substr(0, split);
        EXPECT_TRUE(head.starts_with("HTTP/1.0 200")) << head;
        EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
        auto stream = answer.substr(split + 4);
        EXPECT_TRUE(stream.starts_with(": stand-in stream\n\ndata: {")) << stream.substr(0, 80);
        // The message shows the last 80 characters; the size test keeps the subtraction from
        // wrapping around on a shorter stream, where substr would throw.
        EXPECT_TRUE(stream.ends_with("\n\ndata: [DONE]\n\n")) << stream.substr(stream.size() > 80 ? stream.size() - 80 : 0);
        EXPECT_EQ(stream.find("x-opencode-type"), std::string::npos);
    }

    TEST_F(RelayServer, LogsCarryNoKeysQueriesOrHeaders)
    {
        // Capturing starts before the requests, which take three routes: a provider that can't be
        // reached, an unknown one and a stream that works. Their answers are ignored because only
        // the log lines count.
        test::LogCapture logs;
        (void)send("GET", "/r/down/v1/models?api_key=sk-query-secret", {}, { { "Authorization", "Bearer sk-header-secret" } });
        (void)send("GET", "/r/nobody/v1/models?api_key=sk-query-secret");
        (void)send("POST", "/r/gw/v1/chat/completions", R"({"model":"plain","stream":true})",
            { { "Authorization", "Bearer sk-header-secret" } });
        // Waiting for this line makes sure that the log holds output from these requests before it
        // is searched; an empty log would pass the loop without proving anything.
        ASSERT_TRUE(logs.wait_for("proxy error: unknown provider `nobody`"));
        for (auto const& line : logs.lines()) {
            EXPECT_EQ(line.find("sk-query-secret"), std::string::npos) << line;
            EXPECT_EQ(line.find("sk-header-secret"), std::string::npos) << line;
        }
    }

    TEST_F(RelayServer, RunningOutOfDescriptorsPausesAcceptingWithoutEndingTheRelay)
    {
        namespace asio = boost::asio;
        // Kept for comparison after the shortage: a relay that had stopped would report port 0,
        // and a restarted one might have another port.
        auto const port = relay_proxy_port();
        asio::io_context io;
        asio::ip::tcp::socket client(io);
        // Opened ahead of time because creating a socket takes a descriptor, and soon there will
        // be none left; connecting one that is already open needs no more.
        client.open(asio::ip::tcp::v4());
        {
            // The connection waits in the relay's queue while the relay has no descriptor for it.
            test::DescriptorsExhausted exhausted;
            // Succeeds without the relay's help: the system completes the connection for the
            // listening socket, and it waits there until it is accepted.
            client.connect({ asio::ip::address_v4::loopback(), port });
            // Gives the relay time to try to accept, and fail, while descriptors are still short.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_EQ(relay_proxy_port(), port);
        // Asks for the connection to be closed, so that the read below ends after the one answer.
        std::string const request = "GET /r/acme/v1/bytes?n=3 HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
        asio::write(client, asio::buffer(request));
        std::string answer;
        boost::system::error_code error;
        asio::read(client, asio::dynamic_buffer(answer), error);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        EXPECT_TRUE(answer.ends_with("zzz")) << answer;
        // A fresh connection shows that the relay went back to accepting in general and didn't
        // just finish the one that was waiting.
        auto later = send("GET", "/r/acme/v1/bytes?n=3");
        ASSERT_TRUE(later) << later.error().message;
        EXPECT_EQ(later->body, "zzz");
    }

    TEST_F(RelayServer, ADeadRelayStartsAgainOnTheNextEnsure)
    {
        auto before = relay_proxy_port();
        ASSERT_NE(before, 0);
        close_relay_stream_proxy();
        // Port 0 means that no relay is running.
        EXPECT_EQ(relay_proxy_port(), 0);
        auto again = ensure_relay_stream_proxy();
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_NE(*again, 0);
        EXPECT_EQ(relay_proxy_port(), *again);
        // The new relay may listen on another port, so send needs the new address. The config
        // still has the old port in acme's base_url, but forwarding goes by app_upstream_base_url,
        // which the restart doesn't affect.
        relay = "http://127.0.0.1:" + std::to_string(*again);
        auto answer = send("GET", "/r/acme/v1/bytes?n=3");
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->body, "zzz");
    }

} // namespace
} // namespace pelmor::relay
