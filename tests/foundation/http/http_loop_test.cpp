#include "foundation/http/http_client.hpp"

#include "support/standin.hpp"
#include "support/test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace pelmor {
namespace {

    using namespace std::chrono_literals;
    using nlohmann::json;

    // Requests driven by a one-thread Asio loop, against the same stand-in as the blocking client.
    class HttpLoop : public ::testing::Test {
    protected:
        static void SetUpTestSuite() { loop_standin = new test::Standin({ "echo" }); }
        static void TearDownTestSuite()
        {
            delete loop_standin;
            loop_standin = nullptr;
        }
        void SetUp() override
        {
            ASSERT_TRUE(loop_standin->running());
            ASSERT_TRUE(loop_standin->reset());
        }

        static HttpClientOptions loop_options()
        {
            HttpClientOptions options;
            options.ca_file = loop_standin->ca_file();
            options.use_proxy_choice = false;
            options.connect_timeout = 5s;
            options.total_timeout = 20s;
            return options;
        }
        static std::string loop_url(std::string const& path) { return loop_standin->origin() + path; }

        // Runs the loop until the exchange is done (or a minute has passed: the test then fails).
        static std::optional<Result<HttpResponse>> run_loop(boost::asio::io_context& io, HttpClientOptions options,
            HttpRequest request, std::uint64_t cap, HttpStreamHandlers handlers,
            std::function<void(HttpLoopExchange&)> after_start = {})
        {
            std::optional<Result<HttpResponse>> answer;
            HttpLoopExchange exchange(io.get_executor(), std::move(options), std::move(request), cap,
                std::move(handlers), [&](Result<HttpResponse> done) {
                    answer = std::move(done);
                    io.stop();
                });
            if (after_start)
                after_start(exchange);
            io.run_for(60s);
            io.restart();
            return answer;
        }

        static test::Standin* loop_standin;
    };
    test::Standin* HttpLoop::loop_standin = nullptr;

    TEST_F(HttpLoop, EndsAsTheBlockingClientDoes)
    {
        // The same request through both modes: the same answer, or the same error.
        struct Case {
            std::string name;
            json fault; // null for none
            HttpRequest request;
            std::uint64_t cap;
            std::optional<std::chrono::milliseconds> idle {};
            bool follow {};
            std::chrono::milliseconds total { 20s };
        };
        std::vector<Case> cases = {
            { "whole", nullptr, { .url = loop_url("/chunked?n=4000") }, 4000 },
            { "over the cap", nullptr, { .url = loop_url("/chunked?n=5000") }, 4000 },
            { "declared over the cap", nullptr, { .url = loop_url("/bytes?n=5000") }, 4000 },
            { "dropped", { { "kind", "drop" } }, { .url = loop_url("/echo/broken") }, 1 << 20 },
            { "silent", { { "kind", "stall" } }, { .url = loop_url("/echo/limits") }, 1 << 20, 300ms },
            { "silent past the total limit", { { "kind", "stall" } }, { .url = loop_url("/echo/limits") }, 1 << 20,
                std::nullopt, false, 800ms },
            { "redirected", { { "kind", "redirect" }, { "status", 303 }, { "path", "/echo/start" },
                  { "location", "https://127.0.0.1:{port}/echo/see-other" } },
                { .url = loop_url("/echo/start"), .method = HttpMethod::post, .body = HttpJsonBody { { { "a", 1 } } } },
                1 << 20, std::nullopt, true },
            { "by name", nullptr, { .url = "https://localhost:" + std::to_string(loop_standin->port()) + "/chunked?n=10" },
                1 << 20 },
            { "refused host", nullptr, { .url = "https://127.0.0.1:1/x" }, 1 << 20 },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            auto options = loop_options();
            options.idle_timeout = c.idle;
            options.total_timeout = c.total;
            if (c.follow)
                options.follow_redirect = [](std::string const&) { return true; };
            auto body_of = [&](std::string& into) {
                return HttpStreamHandlers { .on_chunk = [&into](std::string_view chunk) {
                    into.append(chunk);
                    return true;
                } };
            };
            if (!c.fault.is_null())
                ASSERT_TRUE(loop_standin->fault(c.fault));
            std::string blocking_body;
            auto blocking = http_send_streamed(options, c.request, c.cap, body_of(blocking_body));
            if (!c.fault.is_null())
                ASSERT_TRUE(loop_standin->fault(c.fault));
            boost::asio::io_context io;
            std::string loop_body;
            auto looped = run_loop(io, options, c.request, c.cap, body_of(loop_body));
            ASSERT_TRUE(looped) << "the loop never finished";
            ASSERT_EQ(looped->has_value(), blocking.has_value()) << (blocking ? looped->error().message : blocking.error().message);
            if (blocking) {
                EXPECT_EQ((*looped)->status, blocking->status);
                EXPECT_EQ((*looped)->final_url, blocking->final_url);
                EXPECT_EQ(loop_body, blocking_body);
            } else {
                EXPECT_EQ(looped->error().code, blocking.error().code);
                // libcurl's own wording of a transfer failure may differ between runs.
                auto const& text = blocking.error().message;
                EXPECT_EQ(looped->error().message.substr(0, text.find("): ")), text.substr(0, text.find("): ")));
            }
        }
    }

    TEST_F(HttpLoop, APauseHoldsTheReadAndLosesNothing)
    {
        // Numbered events of an endless stream: reading is paused twice for a while; every event
        // arrives once and in order, none while paused; cancel() then ends the request.
        boost::asio::io_context io;
        boost::asio::steady_timer later(io);
        HttpLoopExchange* running = nullptr;
        std::string text;
        bool paused = false;
        int pauses = 0;
        int chunks_while_paused = 0;
        HttpStreamHandlers handlers;
        handlers.on_chunk = [&](std::string_view chunk) {
            if (paused)
                ++chunks_while_paused;
            text.append(chunk);
            if (!paused && text.size() > static_cast<std::size_t>(pauses + 1) * 300'000) {
                if (pauses == 2) {
                    running->cancel();
                    return true;
                }
                ++pauses;
                paused = true;
                running->pause_reading();
                later.expires_after(150ms);
                later.async_wait([&](boost::system::error_code) {
                    paused = false;
                    running->resume_reading();
                });
            }
            return true;
        };
        auto answer = run_loop(io, loop_options(), { .url = loop_url("/sse/endless") },
            std::numeric_limits<std::uint64_t>::max(), handlers, [&](HttpLoopExchange& exchange) { running = &exchange; });
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error().message, "request cancelled");
        EXPECT_EQ(pauses, 2);
        EXPECT_EQ(chunks_while_paused, 0);
        std::regex id_line("(^|\n)id: (\\d+)\n");
        int expected = 1;
        for (std::sregex_iterator at(text.begin(), text.end(), id_line), end; at != end; ++at, ++expected)
            ASSERT_EQ(std::stoi((*at)[2].str()), expected);
        EXPECT_GT(expected, 150);
    }

} // namespace
} // namespace pelmor
