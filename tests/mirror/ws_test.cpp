#include "mirror/ws.hpp"

#include "mirror/host.hpp"
#include "mirror_test_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <thread>

namespace pelmor {
namespace {

    namespace http = test::mirror_client::http;
    namespace websocket = test::mirror_client::websocket;
    namespace asio = test::mirror_client::asio;

    constexpr char const* phone_token = "phone-token-0123456789";

    struct PhoneFixture : ::testing::Test {
        std::shared_ptr<MirrorHost> host;
        std::uint16_t port = 0;

        void start(std::uint32_t max_clients)
        {
            MirrorConfig config;
            config.token = phone_token;
            config.no_tunnel = true;
            config.max_clients = max_clients;
            config.dist_folder = "/nonexistent-mirror-dist";
            host = std::make_shared<MirrorHost>(std::move(config));
            auto status = test::run_on_runtime(start_mirror_host(host));
            ASSERT_TRUE(status.has_value()) << status.error().message;
            port = *status->local_port;
        }

        void TearDown() override
        {
            if (host)
                stop_mirror_host(*host);
        }

        std::string ws_path() const { return std::string("/t/") + phone_token + "/ws"; }

        // A phone past its hello.
        std::unique_ptr<test::MirrorPhone> phone()
        {
            auto p = test::connect_phone(port, ws_path());
            EXPECT_TRUE(p->open()) << p->error.message() << " " << p->handshake.result_int();
            if (p->open()) {
                auto hello = p->read_json();
                EXPECT_EQ(hello["name"], "mirror://hello");
            }
            return p;
        }

        // One request answered, through the phone's own connection.
        static nlohmann::json call(test::MirrorPhone& p, nlohmann::json id, std::string const& method)
        {
            p.send(nlohmann::json { { "type", "req" }, { "id", id }, { "method", method } }.dump());
            return p.read_json();
        }
    };

    TEST_F(PhoneFixture, HelloComesFirstThenEventsInOrder)
    {
        start(4);
        auto p = test::connect_phone(port, ws_path());
        ASSERT_TRUE(p->open());
        EXPECT_EQ(p->handshake.count(http::field::sec_websocket_protocol), 0u);
        ASSERT_TRUE(test::eventually([&] { return host->hub().events.receiver_count() == 1; }));
        for (int i = 0; i < 3; ++i)
            host->hub().events.send(
                nlohmann::json { { "name", "sessions://changed" }, { "payload", i }, { "type", "event" } }.dump());
        auto hello = p->read_json();
        EXPECT_EQ(hello.dump(),
            nlohmann::json({ { "name", "mirror://hello" },
                               { "payload",
                                   { { "account", { { "displayName", nullptr }, { "signedIn", false } } },
                                       { "connection", { { "clients", 1 }, { "tunnel", false } } },
                                       { "hostVersion", PELMOR_GUI_VERSION }, { "protocol", 1 }, { "readOnly", true } } },
                               { "type", "event" } })
                .dump());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(p->read_json()["payload"], i);
        EXPECT_EQ(mirror_status_snapshot(*host).clients, 1u);
    }

    // The hello tells a phone at once whether the desktop lets it write, so it can say so
    // before its first refused send.
    TEST_F(PhoneFixture, HelloCarriesTheWriteSwitchOfTheRun)
    {
        start(4);
        host->with_state([](MirrorHostState& s) {
            s.read_only = false;
            if (s.current_run)
                s.current_run->read_only = false;
        });
        auto p = test::connect_phone(port, ws_path());
        ASSERT_TRUE(p->open());
        EXPECT_EQ(p->read_json()["payload"]["readOnly"], false);
    }

    TEST_F(PhoneFixture, BadFramesAreAnsweredOrIgnoredWithoutEndingTheSession)
    {
        test::LogCapture capture("info");
        start(4);
        auto p = phone();
        auto bystander = phone();

        p->send("nope");
        EXPECT_EQ(p->read_json().dump(), R"({"code":"BAD_REQUEST","error":"invalid JSON","id":null,"ok":false,"type":"res"})");
        p->send(R"({"type":"req","id":1} {"type":"req","id":2})");
        EXPECT_EQ(p->read_json()["code"], "BAD_REQUEST");
        // Not requests: no answer; the next answer belongs to the next request.
        for (auto ignored : { "[1,2]", "42", R"({"type":"REQ","id":9})", R"({"id":9})", R"({"type":"request"})" })
            p->send(ignored);
        p->ws.binary(true);
        p->ws.write(asio::buffer(std::string(R"({"type":"req","id":9,"method":"x"})")));
        auto answer = call(*p, "text-id", "no.such.method");
        EXPECT_EQ(answer["id"], "text-id");
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["code"], "UNSUPPORTED");
        p->send(R"(  {"type":"req"}  )");
        auto anonymous = p->read_json();
        EXPECT_TRUE(anonymous["id"].is_null());
        EXPECT_EQ(anonymous["type"], "res");

        EXPECT_EQ(call(*bystander, 5, "x")["id"], 5);
        EXPECT_FALSE(capture.matching("mirror ws: invalid JSON").empty());
    }

    // An id is echoed in the answer, so it may only be a scalar; a structure is refused with
    // a null id and the session goes on. A frame nested deeper than any phone needs is refused
    // before it is parsed: a copy or a write of it would recurse through every level.
    TEST_F(PhoneFixture, DeepOrStructuredIdsAreRefusedAndTheHostStaysUp)
    {
        test::LogCapture capture("info");
        start(4);
        auto p = phone();
        auto bystander = phone();
        std::string const deep = std::string(200'000, '[') + std::string(200'000, ']');
        struct Case {
            char const* name;
            std::string frame;
            char const* error;
        };
        Case const cases[] = {
            { "deep id", R"({"type":"req","id":)" + deep + R"(,"method":"models.list"})", "invalid JSON" },
            { "deep params", R"({"type":"req","id":1,"method":"models.list","params":)" + deep + "}", "invalid JSON" },
            { "deep non-request", deep, "invalid JSON" },
            { "object id", R"({"type":"req","id":{"a":1},"method":"models.list"})", "invalid id" },
            { "array id", R"({"type":"req","id":[1],"method":"models.list"})", "invalid id" },
            { "boolean id", R"({"type":"req","id":true,"method":"models.list"})", "invalid id" },
        };
        for (auto const& c : cases) {
            p->send(c.frame);
            auto answer = p->read_json();
            EXPECT_EQ(answer.dump(), nlohmann::json({ { "code", "BAD_REQUEST" }, { "error", c.error }, { "id", nullptr },
                                         { "ok", false }, { "type", "res" } })
                                         .dump())
                << c.name;
        }
        EXPECT_FALSE(capture.matching("JSON nested deeper than 128 levels").empty());
        // Numbers and texts, the ids a phone uses, come back as sent.
        EXPECT_EQ(call(*p, 7.5, "x")["id"], 7.5);
        EXPECT_EQ(call(*p, "a-1", "x")["id"], "a-1");
        EXPECT_EQ(call(*bystander, 5, "x")["id"], 5);
        EXPECT_EQ(host->hub().clients.load(), 2u);
    }

    // A phone that takes no frames: the host's events pile up in its connection until a write
    // cannot finish. What ends the session then is tested one way per row: the token's
    // rotation, the mirror's stop, and the write deadline running out on its own.
    TEST_F(PhoneFixture, APhoneThatReadsNothingIsClosedByRotationStopAndItsDeadline)
    {
        enum class Ender { rotation, stop, deadline };
        for (auto ender : { Ender::rotation, Ender::stop, Ender::deadline }) {
            SCOPED_TRACE(static_cast<int>(ender));
            test::LogCapture capture("info");
            MirrorConfig config;
            config.token = phone_token;
            config.no_tunnel = true;
            config.dist_folder = "/nonexistent-mirror-dist";
            // Long enough that only the rotation or the stop can end the first two rows.
            config.write_deadline = ender == Ender::deadline ? std::chrono::milliseconds(300) : std::chrono::minutes(10);
            host = std::make_shared<MirrorHost>(std::move(config));
            auto status = test::run_on_runtime(start_mirror_host(host));
            ASSERT_TRUE(status.has_value());
            port = *status->local_port;
            auto stuck = phone();
            ASSERT_TRUE(test::eventually([&] { return host->hub().events.receiver_count() == 1; }));
            // Far more than the loopback buffers of both ends hold, in frames small enough to
            // get no extra time for their size.
            std::string const pad(60 * 1024, 'x');
            for (int i = 0; i < 320; ++i)
                host->hub().events.send(
                    nlohmann::json { { "name", "session://stream" }, { "payload", pad }, { "type", "event" } }.dump());
            // The phone also keeps asking and reads no answer (the deadline may close it first).
            stuck->ws.text(true);
            for (int i = 0; i < 200; ++i) {
                boost::system::error_code ignored;
                stuck->ws.write(
                    asio::buffer(nlohmann::json { { "type", "req" }, { "id", i }, { "method", "x" } }.dump()), ignored);
            }
            if (ender == Ender::rotation) {
                host->with_state([](MirrorHostState& s) { s.current_run->token = "rotated-token-0123456789"; });
                host->hub().events.send(std::string(mirror_close_all_text));
            } else if (ender == Ender::stop) {
                stop_mirror_host(*host);
            }
            EXPECT_TRUE(test::eventually([&] { return host->hub().clients.load() == 0; }));
            EXPECT_TRUE(capture.wait_for("mirror: websocket client disconnected"));
            if (ender == Ender::deadline) {
                EXPECT_FALSE(capture.matching("mirror ws: phone takes no frames; closing it").empty());
                // The place is free again: a new phone is served.
                EXPECT_EQ(call(*phone(), 3, "x")["id"], 3);
                stop_mirror_host(*host);
            }
            host.reset();
        }
    }

    // Phones that each send one huge message share one budget: together they cannot make the
    // host hold more than it allows, while a small request still gets through.
    TEST_F(PhoneFixture, HugeMessagesOfManyPhonesShareOneBudget)
    {
        test::LogCapture capture("info");
        MirrorConfig config;
        config.token = phone_token;
        config.no_tunnel = true;
        config.max_clients = 8;
        config.dist_folder = "/nonexistent-mirror-dist";
        config.buffered_bytes_max = 8 * 1024 * 1024;
        host = std::make_shared<MirrorHost>(std::move(config));
        auto status = test::run_on_runtime(start_mirror_host(host));
        ASSERT_TRUE(status.has_value());
        port = *status->local_port;
        auto small = phone();
        std::vector<std::unique_ptr<test::MirrorPhone>> senders;
        std::vector<std::thread> writers;
        // Each message alone is within the per-message limit; five of them are not within the budget.
        std::string const large = "[" + std::string(3 * 1024 * 1024, ' ') + "]";
        for (int i = 0; i < 5; ++i)
            senders.push_back(phone());
        for (auto& sender : senders)
            writers.emplace_back([&large, p = sender.get()] {
                boost::system::error_code ignored;
                p->ws.text(true);
                p->ws.write(asio::buffer(large), ignored);
            });
        for (auto& w : writers)
            w.join();
        EXPECT_TRUE(capture.wait_for("mirror ws: phone messages over the shared buffer budget"));
        EXPECT_LE(host->hub().buffered_bytes.load(), host->hub().buffered_bytes_max);
        EXPECT_EQ(call(*small, "small", "x")["id"], "small");
        senders.clear();
        EXPECT_TRUE(test::eventually([&] { return host->hub().clients.load() == 1; }));
        small.reset();
        EXPECT_TRUE(test::eventually([&] { return host->hub().buffered_bytes.load() == 0; }));
    }

    TEST_F(PhoneFixture, OversizedMessageEndsOnlyItsOwnConnection)
    {
        start(4);
        auto big = phone();
        auto other = phone();
        ASSERT_EQ(host->hub().clients.load(), 2u);
        std::string huge(mirror_ws_message_max + 1, 'x');
        boost::system::error_code ignored;
        big->ws.text(true);
        big->ws.write(asio::buffer(huge), ignored);
        boost::system::error_code ended;
        while (big->try_read_json(ended)) { }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(test::eventually([&] { return host->hub().clients.load() == 1; }));
        EXPECT_EQ(call(*other, "still", "x")["id"], "still");
    }

    TEST_F(PhoneFixture, ClientLimitUnderTenfoldOverload)
    {
        test::LogCapture capture("info");
        start(2);
        auto first = phone();
        auto second = phone();
        std::vector<std::thread> crowd;
        std::atomic<int> refused { 0 }, admitted { 0 };
        for (int i = 0; i < 20; ++i)
            crowd.emplace_back([&] {
                auto p = test::connect_phone(port, ws_path());
                if (p->open())
                    ++admitted;
                else if (p->handshake.result_int() == 503 && p->handshake.body() == "Mirror client limit reached")
                    ++refused;
            });
        // Events and requests keep flowing to the admitted phones meanwhile.
        host->hub().events.send(R"({"name":"sessions://changed","payload":{},"type":"event"})");
        for (auto& t : crowd)
            t.join();
        EXPECT_EQ(admitted.load(), 0);
        EXPECT_EQ(refused.load(), 20);
        EXPECT_EQ(first->read_json()["name"], "sessions://changed");
        EXPECT_EQ(second->read_json()["name"], "sessions://changed");
        EXPECT_EQ(call(*first, 1, "x")["id"], 1);
        EXPECT_EQ(call(*second, 2, "x")["id"], 2);
        EXPECT_EQ(host->hub().clients.load(), 2u);
        EXPECT_FALSE(capture.matching("mirror ws: rejected — client limit reached clients=2 max_clients=2").empty());

        // A place freed is a place taken.
        first.reset();
        ASSERT_TRUE(test::eventually([&] { return host->hub().clients.load() == 1; }));
        auto third = phone();
        EXPECT_EQ(call(*third, 3, "x")["id"], 3);
    }

    // Phones arriving all at once: exactly as many as the limit get in, the rest are refused.
    TEST_F(PhoneFixture, SimultaneousArrivalsCannotPassTheLimitTogether)
    {
        start(3);
        std::vector<std::unique_ptr<test::MirrorPhone>> phones(30);
        std::vector<std::thread> crowd;
        for (auto& slot : phones)
            crowd.emplace_back([&slot, this] { slot = test::connect_phone(port, ws_path()); });
        for (auto& t : crowd)
            t.join();
        int admitted = 0, refused = 0;
        for (auto const& p : phones) {
            if (p->open())
                ++admitted;
            else if (p->handshake.result_int() == 503)
                ++refused;
        }
        EXPECT_EQ(admitted, 3);
        EXPECT_EQ(refused, 27);
        EXPECT_EQ(host->hub().clients.load(), 3u);
    }

    TEST_F(PhoneFixture, AdmissionChecksInOrder)
    {
        start(1);
        struct Case {
            char const* name;
            std::string target;
            std::vector<std::pair<std::string, std::string>> headers;
            unsigned status;
            std::string body;
        };
        std::vector<std::pair<std::string, std::string>> const handshake { { "Connection", "Upgrade" },
            { "Upgrade", "websocket" }, { "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==" },
            { "Sec-WebSocket-Version", "13" } };
        auto without = [&](std::string const& name) {
            auto h = handshake;
            std::erase_if(h, [&](auto const& kv) { return kv.first == name; });
            return h;
        };
        auto with = [&](std::string const& name, std::string const& value) {
            auto h = without(name);
            h.emplace_back(name, value);
            return h;
        };
        auto const path = ws_path();
        Case const cases[] = {
            { "plain_get_wrong_query_token", path + "?token=wrong", {}, 400, "Connection header did not include 'upgrade'" },
            { "no_upgrade_header", path, without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'" },
            { "no_key_wrong_version", path, with("Sec-WebSocket-Version", "8"), 400,
                "`Sec-WebSocket-Version` header did not include '13'" },
            { "no_key", path, without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing" },
            { "query_token_twice", path + "?token=" + phone_token + "&token=" + phone_token, handshake, 400,
                "Failed to deserialize query string: duplicate field `token`" },
            { "query_token_wrong", path + "?token=phone-token-0123456780", handshake, 401, "Unauthorized" },
            { "query_token_empty", path + "?token=", handshake, 401, "Unauthorized" },
            { "path_token_wrong", "/t/phone-token-0123456780/ws", handshake, 401, "Unauthorized" },
        };
        for (auto const& c : cases) {
            auto response = test::mirror_http(port, c.target, http::verb::get, c.headers);
            EXPECT_EQ(response.result_int(), c.status) << c.name;
            EXPECT_EQ(response.body(), c.body) << c.name;
        }
        auto p = test::connect_phone(port, path + "?token=" + phone_token + "&other=1");
        EXPECT_TRUE(p->open());
        // Full now: a wrong query token is still refused as unauthorised, before the limit.
        EXPECT_EQ(test::mirror_http(port, path + "?token=nope", http::verb::get, handshake).result_int(), 401u);
        EXPECT_EQ(test::mirror_http(port, path, http::verb::get, handshake).result_int(), 503u);
    }

    // A phone that does not read while the host sends falls more than the broadcast's room
    // behind: it is told how many events it lost, after which the newer ones follow in order.
    // Without the notice the page would show a gap as if nothing had happened.
    TEST_F(PhoneFixture, APhoneThatFellBehindIsToldWhatItLost)
    {
        MirrorConfig config;
        config.token = phone_token;
        config.no_tunnel = true;
        config.dist_folder = "/nonexistent-mirror-dist";
        // Less room than the events below take, so a phone slow to read them falls behind.
        config.broadcast_bytes_max = 16 * 1024 * 1024;
        // The phone is slow on purpose, not stuck: a loaded machine must not end it early.
        config.write_deadline = std::chrono::minutes(5);
        host = std::make_shared<MirrorHost>(std::move(config));
        auto status = test::run_on_runtime(start_mirror_host(host));
        ASSERT_TRUE(status.has_value());
        port = *status->local_port;
        auto p = phone();
        ASSERT_TRUE(test::eventually([&] { return host->hub().events.receiver_count() == 1; }));
        // Large enough that the socket's buffers fill long before the last one is sent.
        std::string const pad(16 * 1024, 'x');
        int const sent = 4000;
        for (int i = 0; i < sent; ++i)
            host->hub().events.send(nlohmann::json { { "name", "session://stream" }, { "payload", { { "seq", i }, { "text", pad } } },
                { "type", "event" } }.dump());
        std::uint64_t skipped = 0;
        int received = 0;
        int last = -1;
        bool ordered = true;
        while (last != sent - 1) {
            auto frame = p->read_json();
            if (frame["name"] == "mirror://lagged") {
                skipped += frame["payload"]["skipped"].get<std::uint64_t>();
                continue;
            }
            ++received;
            auto seq = frame["payload"]["seq"].get<int>();
            ordered = ordered && seq > last;
            last = seq;
        }
        EXPECT_GT(skipped, 0u);
        EXPECT_EQ(received + skipped, std::uint64_t(sent));
        EXPECT_TRUE(ordered);
        // The session goes on: a request is still answered.
        EXPECT_EQ(call(*p, 7, "desktop.only")["id"], 7);
    }

    // A burst of frames leaves gathered into few writes, yet each is still its own message,
    // whole and in order, whatever its length (each length form of the frame head, and texts
    // large enough to be written on their own), and the connection's own traffic goes on in
    // the middle of it: every ping from the phone is answered, and so is a request sent while
    // the burst is written.
    TEST_F(PhoneFixture, ABurstOfSmallFramesArrivesWholeInOrderWithPongsAndAnswers)
    {
        start(4);
        auto p = phone();
        ASSERT_TRUE(test::eventually([&] { return host->hub().events.receiver_count() == 1; }));
        int pongs = 0;
        p->ws.control_callback([&](websocket::frame_type kind, auto) { pongs += kind == websocket::frame_type::pong; });
        int const sent = 5000;
        // Pad lengths around the frame head's limits now and then early on; most frames small.
        constexpr std::array<std::size_t, 8> pads { 0, 90, 100, 16 * 1024, 17 * 1024, 70 * 1024, 65 * 1024, 1 };
        auto pad_of = [&](int seq) {
            return seq < 1000 && seq % 97 < int(pads.size()) ? pads[std::size_t(seq % 97)] : std::size_t(seq % 200);
        };
        std::thread sender([&] {
            for (int i = 0; i < sent; ++i)
                host->hub().events.send(nlohmann::json { { "name", "session://stream" },
                    { "payload", { { "seq", i }, { "text", std::string(pad_of(i), 'x') } } }, { "type", "event" } }.dump());
        });
        int pings = 1;
        p->ws.ping({});
        p->send(nlohmann::json { { "type", "req" }, { "id", 7 }, { "method", "desktop.only" } }.dump());
        int last = -1;
        bool ordered = true;
        bool whole = true;
        bool answered = false;
        while (last != sent - 1 || !answered) {
            auto frame = p->read_json();
            if (frame.contains("id")) {
                EXPECT_EQ(frame["id"], 7);
                answered = true;
                continue;
            }
            auto seq = frame["payload"]["seq"].get<int>();
            ordered = ordered && seq == last + 1;
            whole = whole && frame["payload"]["text"].get<std::string>().size() == pad_of(seq);
            last = seq;
            if (seq % 500 == 250) {
                p->ws.ping({});
                ++pings;
            }
        }
        sender.join();
        EXPECT_TRUE(ordered);
        EXPECT_TRUE(whole);
        // A pong leaves before the messages read after its ping are handled, so before their
        // answers: the first before the request above was read, the rest before this one's.
        EXPECT_GE(pongs, 1);
        EXPECT_EQ(call(*p, 8, "desktop.only")["id"], 8);
        EXPECT_EQ(pongs, pings);
    }

    // Frames sent apart, from a task on the run time's pool as the application's session
    // tasks send them, are written straight away by the sending thread while the session is
    // idle. A phone that stops reading fills its connection part-way through such a write: the
    // rest still leaves before anything else, the pongs for pings sent meanwhile never land
    // inside a frame, and the session answers afterwards.
    TEST_F(PhoneFixture, FramesSentApartArriveWholeInOrderWhenThePhoneStopsReading)
    {
        start(4);
        auto p = phone();
        ASSERT_TRUE(test::eventually([&] { return host->hub().events.receiver_count() == 1; }));
        int pongs = 0;
        p->ws.control_callback([&](websocket::frame_type kind, auto) { pongs += kind == websocket::frame_type::pong; });
        // Far more than the connection's buffers hold, each frame well under the size that
        // is written on its own.
        int const sent = 1200;
        std::string const pad(4 * 1024, 'x');
        std::atomic<int> emitted { 0 };
        auto paced_sender = [&]() -> asio::awaitable<void> {
            asio::steady_timer gap(co_await asio::this_coro::executor);
            for (int i = 0; i < sent; ++i) {
                host->hub().events.send(nlohmann::json { { "name", "session://stream" },
                    { "payload", { { "seq", i }, { "text", pad } } }, { "type", "event" } }.dump());
                emitted.store(i + 1);
                // Apart enough that every frame finds the session idle while the phone reads.
                gap.expires_after(std::chrono::microseconds(200));
                co_await gap.async_wait(asio::use_awaitable);
            }
        };
        auto sending = asio::co_spawn(asio::make_strand(runtime_executor()), paced_sender(), asio::use_future);
        // Pings while the frames pile up unread, the last once all are sent.
        int pings = 0;
        for (int mark = 100; mark <= sent; mark += 110) {
            if (!test::eventually([&] { return emitted.load() >= mark; }, std::chrono::seconds(60))) {
                ADD_FAILURE() << "the sender stalled at " << emitted.load();
                break;
            }
            p->ws.ping({});
            ++pings;
        }
        // The sender uses this frame's locals: it ends before anything can return.
        sending.get();
        int last = -1;
        bool whole = true;
        while (last != sent - 1) {
            auto frame = p->read_json();
            auto seq = frame["payload"]["seq"].get<int>();
            ASSERT_EQ(seq, last + 1);
            whole = whole && frame["payload"]["text"] == pad;
            last = seq;
        }
        EXPECT_TRUE(whole);
        EXPECT_EQ(call(*p, 9, "desktop.only")["id"], 9);
        EXPECT_EQ(pongs, pings);
    }

    TEST_F(PhoneFixture, CloseAllEndsEverySessionAndStopClosesPhones)
    {
        test::LogCapture capture("info");
        start(4);
        auto a = phone();
        auto b = phone();
        // An event named like the close-all text is an ordinary frame.
        host->hub().events.send(R"({"name":"__mirror_close_all__","payload":null,"type":"event"})");
        EXPECT_EQ(a->read_json()["name"], "__mirror_close_all__");
        EXPECT_EQ(b->read_json()["name"], "__mirror_close_all__");
        host->hub().events.send(std::string(mirror_close_all_text));
        for (auto* p : { a.get(), b.get() }) {
            boost::system::error_code done;
            while (p->try_read_json(done)) { }
            EXPECT_TRUE(done);
        }
        ASSERT_TRUE(test::eventually([&] { return host->hub().clients.load() == 0; }));
        // At least these two (a phone of an earlier case may still be leaving).
        EXPECT_GE(capture.matching("mirror: websocket client disconnected").size(), 2u);

        // New phones are admitted again; a stop ends them and their token with them.
        auto c = phone();
        auto d = phone();
        stop_mirror_host(*host);
        for (auto* p : { c.get(), d.get() }) {
            boost::system::error_code done;
            while (p->try_read_json(done)) { }
            EXPECT_TRUE(done);
        }
        EXPECT_TRUE(test::eventually([&] { return host->hub().clients.load() == 0; }));
        EXPECT_TRUE(capture.wait_for("mirror http server stopped"));
        host.reset();
    }

} // namespace
} // namespace pelmor
