// The road of a chat as the page drives it: every step a command through the dispatcher,
// every observation an emitted event or a command's answer.
#include "commands/command_call.hpp"
#include "support/event_recorder.hpp"
#include "support/live_events.hpp"
#include "session_manager/manager.hpp"
#include "foundation/settings/settings.hpp"
#include "session_manager/connect.hpp"
#include "session_manager/control.hpp"
#include "store/store_test_home.hpp"
#include "support/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <thread>

namespace pelmor {
namespace {

    using json = nlohmann::json;
    using test::call_error;
    using test::call_ok;
    using test::child_process_count;
    using test::eventually;

    auto state_of(std::string id, std::string state)
    {
        return [id = std::move(id), state = std::move(state)](
                   json const& e) { return e["sessionId"] == id && e["state"] == state; };
    }

    struct E2eChat : ::testing::Test {
        test::StoreHome home;
        test::LiveEventDispatcher dispatcher; // as start-up installs it
        AppHandle app;
        test::EventRecorder events;
        std::filesystem::path project_dir = home.dir / "work" / "demo";
        std::string project_id;

        void SetUp() override
        {
            std::filesystem::create_directories(project_dir);
            app.session_manager = std::make_shared<SessionManager>();
        }

        // A project, a chat in it, and the chat connected.
        std::string open_chat()
        {
            if (project_id.empty())
                project_id
                    = call_ok(app, "project_add", json { { "path", project_dir.string() }, { "trust", true } })["id"]
                          .get<std::string>();
            auto chat = call_ok(app, "session_create", json { { "projectId", project_id } });
            auto const id = chat["id"].get<std::string>();
            auto connected = call_ok(app, "session_connect",
                json { { "projectPath", project_dir.string() }, { "sessionId", id }, { "mode", "agent" } });
            EXPECT_EQ(connected["sessionId"], id);
            EXPECT_EQ(connected["state"], "ready") << connected;
            EXPECT_EQ(connected["projectPath"], project_dir.string());
            return id;
        }

        // Sends and waits until the chat is ready again.
        void send_and_finish(std::string const& id, std::string const& text)
        {
            auto const from = events.mark();
            auto sent = call_ok(app, "session_send", json { { "text", text }, { "sessionId", id } });
            EXPECT_EQ(sent["state"], "streaming");
            EXPECT_FALSE(events.wait_for("session://state", state_of(id, "ready"), from).is_null());
        }

        std::vector<json> messages(std::string const& id)
        {
            return call_ok(app, "session_messages", json { { "id", id }, { "reconcile", false } });
        }
    };

    TEST_F(E2eChat, MockAgentChatFromCreateToDelete)
    {
        test::ScopedEnv mock("PELMOR_GUI_ACP", "mock");
        auto const id = open_chat();
        EXPECT_EQ(call_ok(app, "session_get_state", nullptr)["backend"], "mock_acp");

        send_and_finish(id, "hello agent");
        auto stored = messages(id);
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0]["role"], "user");
        EXPECT_EQ(stored[0]["content"], "hello agent");
        EXPECT_EQ(stored[1]["role"], "assistant");
        EXPECT_FALSE(events.named("session://stream").empty());

        // A second turn, stopped while it streams.
        auto const from = events.mark();
        call_ok(app, "session_send", json { { "text", "tell me a long story please" }, { "sessionId", id } });
        auto stopped = call_ok(app, "session_stop", json { { "sessionId", id } });
        EXPECT_EQ(stopped["state"], "ready");
        EXPECT_FALSE(events.wait_for("session://turn_marker", {}, from).is_null());
        stored = messages(id);
        EXPECT_EQ(stored.back()["marker"], "turn_cancelled");

        // Rename, fork, delete.
        call_ok(app, "session_rename", json { { "id", id }, { "title", "Story time" } });
        EXPECT_EQ(call_ok(app, "session_get_state", nullptr)["title"], "Story time");
        auto fork = call_ok(app, "session_fork", json { { "sourceId", id } });
        EXPECT_EQ(fork["title"], "Fork of Story time");
        auto const fork_id = fork["id"].get<std::string>();
        EXPECT_EQ(messages(fork_id).size(), stored.size());

        EXPECT_EQ(call_ok(app, "session_delete", json { { "id", id } }), nullptr);
        EXPECT_EQ(call_ok(app, "session_get_state", nullptr)["state"], "idle");
        auto list = call_ok(app, "sessions_list", nullptr);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["id"], fork_id);
        EXPECT_EQ(call_error(app, "session_fork", json { { "sourceId", id } }), "session not found: " + id);
        EXPECT_EQ(call_error(app, "session_send", json { { "sessionId", id } }),
            "invalid args `text` for command `session_send`: command session_send missing required key text");
    }

    // After the first prompt the page asks for the chat's title: a quick one from the message
    // at once, shown on the live chat, then the agent tool's answer, stored and announced.
    TEST_F(E2eChat, FirstPromptGivesTheChatItsTitle)
    {
        test::ScopedEnv mock("PELMOR_GUI_ACP", "mock");
        // The agent tool that answers title requests (the chat itself runs on the mock agent).
        test::ScopedEnv mode("FAKE_AGENT_MODE", "title");
        test::ScopedEnv answer("FAKE_TITLE_OUTPUT", "Title: Login form repair");
        AppSettings settings;
        settings.manual_cli_path = test::fake_agent_tool().string();
        settings.locale = "en";
        ASSERT_TRUE(save_app_settings(settings));

        auto const id = open_chat();
        std::string const first = "\n  fix   the login\tform please\nmore detail";
        send_and_finish(id, first);
        auto const from = events.mark();
        auto titled = call_ok(app, "session_auto_title", json { { "id", id }, { "firstMessage", first } });
        EXPECT_EQ(titled["id"], id);
        EXPECT_EQ(titled["title"], "fix the login form please");
        auto shown = events.wait_for(
            "session://state",
            [&](json const& e) { return e["sessionId"] == id && e["title"] == "fix the login form please"; }, from);
        EXPECT_FALSE(shown.is_null()) << "the live chat shows the quick title";

        auto refined = events.wait_for("session://title", {}, from);
        EXPECT_EQ(refined, (json { { "sessionId", id }, { "title", "Login form repair" } }));
        EXPECT_EQ(call_ok(app, "session_get_state", nullptr)["title"], "Login form repair");
        auto list = call_ok(app, "sessions_list", nullptr);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["title"], "Login form repair");

        // An unknown chat is refused and starts no refinement.
        EXPECT_EQ(call_error(app, "session_auto_title", json { { "id", "no-such-chat" }, { "firstMessage", "x" } }),
            "session not found");
    }

    // The same road against the public SDK agent, run as a real child process: a permission
    // request answered, one left open by a stop, and no process outlives the chat.
    TEST_F(E2eChat, SdkAgentChatWithAPermissionAndAStop)
    {
        test::ScopedEnv real("PELMOR_GUI_ACP", std::nullopt);
        test::ScopedEnv path("PATH", test::install_sdk_peer_tool(home.dir / "bin", "default"));
        auto const children_before = child_process_count();

        auto const id = open_chat();
        EXPECT_EQ(child_process_count(), children_before + 1);

        auto from = events.mark();
        auto sent = call_ok(app, "session_send", json { { "text", "go" }, { "sessionId", id } });
        // The agent may ask before the send has answered.
        EXPECT_TRUE(sent["state"] == "streaming" || sent["state"] == "awaiting_permission") << sent;
        auto asked = events.wait_for("session://permission", {}, from);
        ASSERT_FALSE(asked.is_null());
        EXPECT_EQ(asked["sessionId"], id);
        EXPECT_EQ(call_ok(app, "session_get_state", nullptr)["state"], "awaiting_permission");
        auto answered = call_ok(app, "session_resolve_permission",
            json { { "rpcId", asked["rpcId"] }, { "decision", "allow" }, { "optionId", "allow-once" },
                { "sessionId", id }, { "options", asked["options"] } });
        EXPECT_EQ(answered["sessionId"], id);
        EXPECT_FALSE(events.wait_for("session://state", state_of(id, "ready"), from).is_null());
        auto stored = messages(id);
        ASSERT_EQ(stored.size(), 2u);
        auto const reply = stored[1]["content"].get<std::string>();
        EXPECT_NE(reply.find("Hello you said go"), std::string::npos) << reply;
        EXPECT_NE(reply.find(R"("optionId":"allow-once")"), std::string::npos) << reply;
        // The decision is in the audit ledger.
        auto const ledger = test::read_file(home.dir / "audit" / "tool_ledger.jsonl");
        EXPECT_NE(ledger.find(R"("event":"permission","permission":"allow")"), std::string::npos) << ledger;
        EXPECT_NE(ledger.find(R"("sessionId":")" + id), std::string::npos) << ledger;

        // A second chat's turn waits on a permission when the user stops it. (A new chat, not a
        // second turn of the first: the prompt's end reaches the manager twice, and a second
        // turn begun between the two would be ended by the late one.)
        auto const second = open_chat();
        from = events.mark();
        call_ok(app, "session_send", json { { "text", "again" }, { "sessionId", second } });
        ASSERT_FALSE(events.wait_for("session://permission", {}, from).is_null());
        auto stopped = call_ok(app, "session_stop", json::object());
        EXPECT_EQ(stopped["sessionId"], second);
        EXPECT_EQ(stopped["state"], "ready");
        auto marker = events.wait_for("session://turn_marker", {}, from);
        EXPECT_EQ(marker["content"], "turn_cancelled|user_stop|partial:Hello you said again");
        EXPECT_EQ(messages(second).back()["marker"], "turn_cancelled");

        // Deleting the chats lets their processes go.
        EXPECT_EQ(call_ok(app, "session_delete", json { { "id", second } }), nullptr);
        EXPECT_EQ(call_ok(app, "session_get_state", nullptr)["state"], "idle");
        EXPECT_EQ(call_ok(app, "session_delete", json { { "id", id } }), nullptr);
        EXPECT_TRUE(call_ok(app, "sessions_list", nullptr).empty());
        // What is left is the spare process the manager keeps warm for the next chat; the
        // application ends it with the rest at exit, as the recycle does here.
        EXPECT_TRUE(eventually([&] {
            auto prewarm = app.session_manager->prewarm();
            return !std::holds_alternative<PrewarmPending>(*prewarm);
        })) << "the prewarm settles";
        auto recycled = boost::asio::co_spawn(app.session_manager->executor(),
            recycle_all_agents(app.session_manager, "test_end"), boost::asio::use_future);
        ASSERT_EQ(recycled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(eventually([&] { return running_event_pumps() == 0; }));
        EXPECT_TRUE(eventually([&] { return child_process_count() == children_before; }))
            << "no agent outlives its chat";
    }

} // namespace
} // namespace pelmor
