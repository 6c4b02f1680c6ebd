// A phone over the real mirror: the desktop starts it with its own command, a phone opens the
// WebSocket and drives a chat through the request methods, against the real store, the real
// session manager and the mock agent.
#include "mirror/rpc.hpp"

#include "commands/command_call.hpp"
#include "commands/session_manager_hooks.hpp"
#include "mirror/host.hpp"
#include "mirror/mirror_test_client.hpp"
#include "store/store_test_home.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    using json = nlohmann::json;
    using test::call_ok;

    struct PhoneChat : ::testing::Test {
        test::StoreHome home;
        test::ScopedEnv mock { "PELMOR_GUI_ACP", "mock" };
        AppHandle app;
        std::uint16_t port = 0;
        std::string token;
        int next_id = 0;

        void SetUp() override
        {
            install_session_manager(app);
            MirrorConfig config;
            config.no_tunnel = true;
            config.dist_folder = (home.dir / "dist").string();
            app.mirror = std::make_shared<MirrorHost>(config);
            auto status = call_ok(app, "mirror_start", json::object());
            ASSERT_EQ(status["phase"], "local");
            port = status["localPort"].get<std::uint16_t>();
            token = status["token"].get<std::string>();
        }

        void TearDown() override { (void)call_ok(app, "mirror_stop", json::object()); }

        std::unique_ptr<test::MirrorPhone> phone()
        {
            auto p = test::connect_phone(port, "/t/" + token + "/ws");
            EXPECT_TRUE(p->open()) << p->error.message();
            if (p->open()) {
                EXPECT_EQ(p->read_json()["name"], "mirror://hello");
            }
            return p;
        }

        // One request; event frames that arrive first are kept in `events`.
        json call(test::MirrorPhone& p, std::string const& method, json params, std::vector<json>* events = nullptr)
        {
            auto const id = ++next_id;
            p.send(json { { "type", "req" }, { "id", id }, { "method", method }, { "params", std::move(params) } }.dump());
            for (;;) {
                auto frame = p.read_json();
                if (frame["type"] == "res" && frame["id"] == id)
                    return frame;
                if (events)
                    events->push_back(frame);
            }
        }

        json ok(test::MirrorPhone& p, std::string const& method, json params)
        {
            auto answer = call(p, method, std::move(params));
            EXPECT_EQ(answer["ok"], true) << method << ": " << answer.dump();
            return answer["result"];
        }
    };

    TEST_F(PhoneChat, ReadOnlyThenWritesThenAWholeMockChat)
    {
        auto p = phone();
        auto other = phone();

        // A new mirror is read-only: sending is refused before anything is looked at.
        auto refused = call(*p, "session.send", json { { "text", "hi" } });
        EXPECT_EQ(refused["ok"], false);
        EXPECT_EQ(refused["code"], "UNSUPPORTED");
        EXPECT_EQ(refused["error"], "unsupported method: mirror is in read-only mode");
        EXPECT_EQ(ok(*p, "sessions.list", json::object()), json::array());

        // The desktop allows writes; the open connection follows from its next call.
        EXPECT_EQ(call_ok(app, "mirror_set_read_only", json { { "readOnly", false } })["readOnly"], false);
        auto created = ok(*p, "session.create", json { { "title", "From the phone" } });
        auto const id = created["id"].get<std::string>();
        // Both phones hear of the new chat.
        std::vector<json> seen;
        (void)call(*other, "sessions.list", json::object(), &seen);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], (json { { "name", "sessions://changed" }, { "payload", { { "reason", "create" }, { "sessionId", id } } }, { "type", "event" } }));

        auto connected = ok(*p, "session.connect", json { { "sessionId", id } });
        EXPECT_EQ(connected["state"], "ready");
        auto sent = ok(*p, "session.send", json { { "text", "Say hello" }, { "sessionId", id } });
        EXPECT_EQ(sent["sessionId"], id);
        // The phone follows the turn by asking again, as its page does.
        ASSERT_TRUE(test::eventually([&] { return ok(*p, "session.getState", json::object())["state"] == "ready"; }));
        auto messages = ok(*p, "session.messages", json { { "sessionId", id } });
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0]["content"], "Say hello");
        EXPECT_NE(messages[1]["content"].get<std::string>().find("Mock ACP reply"), std::string::npos);

        // A rotation ends both phones at once; the old address is refused from then on.
        auto rotated = call_ok(app, "mirror_rotate_token", json::object());
        EXPECT_NE(rotated["token"], token);
        for (auto* phone : { p.get(), other.get() }) {
            boost::system::error_code ended;
            while (phone->try_read_json(ended)) { }
            EXPECT_TRUE(ended) << "the phone's connection ended";
        }
        EXPECT_EQ(test::mirror_http(port, "/t/" + token + "/").result_int(), 401);
        token = rotated["token"].get<std::string>();
        auto again = phone();
        EXPECT_EQ(ok(*again, "sessions.list", json::object()).size(), 1u);
    }

} // namespace
} // namespace pelmor
