#include "session_events/dispatch.hpp"

#include "session_events/dispatch_fixture.hpp"
#include "session_manager/connect.hpp"
#include "session_manager/control.hpp"
#include "session_manager/stream.hpp"
#include "session_manager/turn.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace pelmor {
namespace {

    using namespace std::chrono_literals;
    using test::Emitted;
    using test::eventually;

    // The events the dispatcher is answerable for, in the order they were emitted.
    std::vector<std::string> dispatched(Emitted& emitted)
    {
        static std::set<std::string> const names { "session://stream", "session://tool", "session://plan",
            "session://permission", "session://ask_user", "session://turn_error", "session://turn_marker",
            "session://turn_empty_run", "session://generated_image" };
        std::vector<std::string> out;
        for (auto const& [name, payload] : emitted.all()) {
            if (!names.contains(name))
                continue;
            auto line = name.substr(std::string_view("session://").size());
            if (name == "session://stream")
                line += " " + payload["kind"].get<std::string>() + " " + payload["thoughtPhase"].get<std::string>()
                    + " " + payload["text"].get<std::string>();
            if (name == "session://tool")
                line += " " + payload["status"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }

    // The agent tool's stand-in on PATH: the SDK peer playing `scenario`.
    struct PeerOnPath {
        test::TempDir home;
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", (home / "app").string() };
        test::ScopedEnv mock { "PELMOR_GUI_ACP", std::nullopt };
        std::optional<test::ScopedEnv> path;

        explicit PeerOnPath(std::string const& scenario)
        {
            path.emplace("PATH", test::install_sdk_peer_tool(home / "bin", scenario));
            std::filesystem::create_directories(home / "project");
        }
        std::string project() const { return (home / "project").string(); }
    };

    TEST(SessionEventsSdkTurn, AgentKilledMidTurnEndsTheTurnWithAMarker)
    {
        PeerOnPath peer("exit-mid-turn");
        install_live_event_dispatcher();
        // Declared before the loop, so nothing the loop still runs can emit into a freed log.
        Emitted emitted;
        acp::test::IoThread io;
        auto manager = std::make_shared<SessionManager>(io.executor());
        auto connected = io.run(connect_session(manager, peer.project(), std::nullopt, std::nullopt));
        ASSERT_TRUE(connected) << connected.error().message;
        auto const sid = *connected->session_id;
        auto sent = io.run(send_prompt(manager, sid, "go", std::nullopt, std::nullopt));
        ASSERT_TRUE(sent) << sent.error().message;
        ASSERT_TRUE(eventually([&] { return !emitted.named("session://turn_marker").empty(); }));
        auto const marker = emitted.named("session://turn_marker").at(0);
        EXPECT_EQ(marker["reason"], "agent_exit");
        ASSERT_TRUE(eventually([&] {
            auto live = manager->live();
            return *live && (*live)->state == SessionState::disconnected;
        }));
        {
            auto live = manager->live();
            ASSERT_TRUE((*live)->last_error);
            EXPECT_EQ((*live)->last_error->code, SessionErrorCode::agent_crashed);
        }
        auto stored = load_session_messages(sid);
        ASSERT_EQ(stored.size(), 3u);
        EXPECT_EQ(stored[1].content, "partial");
        EXPECT_EQ(stored[2].id, marker["messageId"].get<std::string>());
        EXPECT_EQ(stored[2].content, "turn_cancelled|agent_exit");
        EXPECT_TRUE(eventually([] { return running_event_pumps() == 0; }));
        set_agent_event_dispatcher({});
    }

    // A whole turn against the SDK's agent: thoughts, text, a plan, a tool call with a diff, a
    // permission request, a question, the answers, and the end of the turn.
    void scripted_turn(std::string const& scenario)
    {
        PeerOnPath peer(scenario);
        install_live_event_dispatcher();

        // Declared before the loop, so nothing the loop still runs can emit into a freed log.
        Emitted emitted;
        acp::test::IoThread io;
        auto manager = std::make_shared<SessionManager>(io.executor());
        // A clock that stands still: held stream chunks then leave only by the coalescing
        // rules (kind, phase, message, completion), never by age, so the order is exact.
        auto const frozen = std::chrono::steady_clock::now();
        manager->clock = [frozen] { return frozen; };

        auto connected = io.run(connect_session(manager, peer.project(), std::nullopt, std::nullopt));
        ASSERT_TRUE(connected) << connected.error().message;
        ASSERT_EQ(connected->state, SessionState::ready);
        auto const sid = *connected->session_id;

        auto sent = io.run(send_prompt(manager, sid, "go", std::nullopt, std::nullopt));
        ASSERT_TRUE(sent) << sent.error().message;

        ASSERT_TRUE(eventually([&] { return !emitted.named("session://permission").empty(); }));
        auto const permission = emitted.named("session://permission").at(0);
        EXPECT_EQ(permission["toolCallId"], "tc-1");
        EXPECT_EQ(permission["scopeKey"], "edit:a.txt");
        PermissionAnswer answer;
        answer.session_id = sid;
        answer.request_id = permission["rpcId"].get<std::uint64_t>();
        answer.decision = "allow_once";
        auto resolved = io.run(resolve_permission(manager, answer));
        ASSERT_TRUE(resolved) << resolved.error().message;

        ASSERT_TRUE(eventually([&] { return !emitted.named("session://ask_user").empty(); }));
        auto const question = emitted.named("session://ask_user").at(0);
        EXPECT_EQ(question["toolCallId"], "tc-q");
        auto answered = io.run(resolve_ask_user(
            manager, sid, question["rpcId"].get<std::uint64_t>(), "accept", nlohmann::json { { "0", "yes" } }));
        ASSERT_TRUE(answered) << answered.error().message;

        ASSERT_TRUE(eventually([&] {
            auto live = manager->live();
            return *live && (*live)->state == SessionState::ready && !(*live)->prompt_in_flight;
        }));

        EXPECT_EQ(dispatched(emitted),
            (std::vector<std::string> {
                "stream thought open Thinking",
                "plan",
                "tool pending",
                "permission",
                "tool completed",
                "ask_user",
                "stream assistant none Plan:\n\n",
                "stream thought new Done",
                "stream assistant none Finished allow-once accepted",
            }));

        auto stored = load_session_messages(sid);
        ASSERT_EQ(stored.size(), 3u);
        EXPECT_EQ(stored[0].role, "user");
        EXPECT_EQ(stored[0].content, "go");
        // The open answer was stored at its first checkpoint, before the tool step.
        EXPECT_EQ(stored[1].role, "assistant");
        EXPECT_EQ(stored[1].content, "Plan:\n\nFinished allow-once accepted");
        EXPECT_EQ(stored[1].thought, "Thinking\n\n⟪phase⟫\n\nDone");
        EXPECT_EQ(stored[2].id, "tool-tc-1");
        EXPECT_EQ(stored[2].marker, "tool_step");
        EXPECT_TRUE(stored[2].content.starts_with("tool_step|completed|edit|")) << stored[2].content;

        // The agent is stopped, and its reader and event pump end before the loop goes away.
        io.run(recycle_all_agents(manager, "test over"));
        EXPECT_TRUE(eventually([] { return running_event_pumps() == 0; }));
        set_agent_event_dispatcher({});
    }

    TEST(SessionEventsSdkTurn, ScriptedTurnGivesTheExactEventsAndMessages)
    {
        scripted_turn("dispatch");
    }

    // The same turn from an agent whose permission and question carry text ids: both are shown,
    // answered and the turn ends exactly as with numbers.
    TEST(SessionEventsSdkTurn, ScriptedTurnWithTextRequestIds)
    {
        scripted_turn("dispatch --string-ids");
    }

} // namespace
} // namespace pelmor
