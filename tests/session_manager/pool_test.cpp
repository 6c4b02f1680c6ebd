// The process limit over real agent processes: chats opened one after another, each taking
// over the prewarmed process while the prewarm starts the next one.

#include "foundation/settings/settings.hpp"
#include "session_manager/connect.hpp"
#include "session_manager/control.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/process.hpp"
#include "session_manager/turn.hpp"
#include "support/acp_harness.hpp"
#include "support/event_recorder.hpp"
#include "support/live_events.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    using namespace std::chrono_literals;
    using acp::test::IoThread;
    using test::child_process_count;
    using test::eventually;
    using test::ScopedEnv;
    using test::TempDir;

    using test::turn_over;

    bool prewarm_ready(ManagerHandle const& manager)
    {
        auto prewarm = manager->prewarm();
        return std::holds_alternative<PrewarmedProcess>(*prewarm);
    }

    // Each chat takes over the prewarmed process and sends one prompt, so it is parked warm
    // when the next chat opens. The chats bound to a running process never outnumber the
    // limit; the one spare prewarmed process is the only agent beyond it; every chat whose
    // process is reclaimed for room is announced to the page, the longest idle first.
    TEST(SessionPool, ChatsTakingOverThePrewarmNeverOutnumberTheLimit)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", (home / "app").string());
        ScopedEnv mock("PELMOR_GUI_ACP", std::nullopt);
        ScopedEnv path("PATH", test::install_sdk_peer_tool(home / "bin", "bench"));
        constexpr std::uint32_t limit = 3;
        constexpr std::size_t chats = 8;
        AppSettings settings;
        settings.max_concurrent_agents = limit;
        ASSERT_TRUE(save_app_settings(settings));
        test::LiveEventDispatcher dispatcher;
        auto const children_before = child_process_count();
        {
            IoThread io;
            test::EventRecorder events(true);
            test::LogCapture logs;
            auto manager = std::make_shared<SessionManager>(io.executor());
            io.run(prewarm_agent(manager, false));
            std::vector<std::string> ids;
            for (std::size_t i = 0; i < chats; ++i) {
                ASSERT_TRUE(eventually([&] { return prewarm_ready(manager); }, 20s)) << "chat " << i;
                auto connected = io.run(connect_session(manager, home.path().string(), std::nullopt, std::nullopt));
                ASSERT_TRUE(connected) << connected.error().message;
                ASSERT_EQ(connected->state, SessionState::ready)
                    << "chat " << i << ": " << (connected->last_error ? connected->last_error->message : "");
                ids.push_back(*connected->session_id);

                auto budget = process_budget_snapshot(*manager, load_app_settings());
                EXPECT_LE(budget["totalWarm"].get<std::uint32_t>(), limit) << "chat " << i << ": " << budget.dump();
                EXPECT_EQ(budget["maxConcurrent"], limit);
                // The bound processes plus at most the spare one the prewarm is starting.
                EXPECT_LE(child_process_count(), children_before + limit + 1) << "chat " << i;

                auto sent = io.run(send_prompt(manager, ids.back(), "3", std::nullopt, std::nullopt));
                ASSERT_TRUE(sent) << sent.error().message;
                ASSERT_TRUE(eventually([&] { return turn_over(manager); }, 20s)) << "chat " << i;
            }
            EXPECT_EQ(logs.matching("connect warm-process reuse").size(), chats) << "every chat took over the prewarm";
            EXPECT_TRUE(logs.matching("connect spawn_ok").empty()) << "no chat was spawned cold";

            auto const recycled = events.named("session://idle_recycled");
            ASSERT_EQ(recycled.size(), chats - limit);
            for (std::size_t k = 0; k < recycled.size(); ++k)
                EXPECT_EQ(recycled[k], (nlohmann::json { { "sessionId", ids[k] }, { "reason", "capacity" } }))
                    << "reclaimed in order of idleness, " << k;
            EXPECT_TRUE(events.named("session://process_limit").empty()) << "parked chats made room every time";

            auto const budget = process_budget_snapshot(*manager, load_app_settings());
            EXPECT_EQ(budget["live"], 1);
            EXPECT_EQ(budget["parked"], limit - 1);
            std::vector<std::string> kept(ids.begin() + (chats - limit), ids.end() - 1);
            std::ranges::sort(kept);
            EXPECT_EQ(budget["parkedSessionIds"], nlohmann::json(kept));

            // The spare started after the last chat is stopped with the rest once it is ready.
            ASSERT_TRUE(eventually([&] { return prewarm_ready(manager); }, 20s));
            io.run(recycle_all_agents(manager, "cli_upgrade"));
            EXPECT_TRUE(eventually([&] { return running_event_pumps() == 0; }, 20s));
        }
        EXPECT_TRUE(eventually([&] { return child_process_count() == children_before; }))
            << "no agent outlives the manager";
    }

    // At the limit with nothing parked to reclaim, the chat is refused before it can take over
    // the prewarmed process: the spare stays in its slot, untouched, for a later chat.
    TEST(SessionPool, RefusedChatLeavesThePrewarmedProcessAlone)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", (home / "app").string());
        ScopedEnv mock("PELMOR_GUI_ACP", std::nullopt);
        ScopedEnv path("PATH", (home / "bin").string());
        AppSettings settings;
        settings.max_concurrent_agents = 0; // read as a limit of 1
        ASSERT_TRUE(save_app_settings(settings));
        IoThread io;
        test::EventRecorder events(true);
        auto manager = std::make_shared<SessionManager>(io.executor());
        acp::test::CountedProcess busy(io), spare(io);
        auto running = make_runtime("busy-chat", manager->now());
        running.process_id = "p-busy";
        running.client = busy.client;
        running.state = SessionState::streaming;
        running.streaming_message_id = "m";
        manager->background()->emplace("busy-chat", std::move(running));
        *manager->prewarm() = PrewarmedProcess { "p-spare", spare.client, {} };

        auto view = io.run(connect_session(manager, home.path().string(), std::nullopt, std::nullopt));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->state, SessionState::disconnected);
        ASSERT_TRUE(view->last_error);
        EXPECT_EQ(view->last_error->code, SessionErrorCode::process_limit);
        EXPECT_EQ(view->last_error->message, process_limit_message(1));
        auto const refused = events.named("session://process_limit");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0]["maxConcurrentAgents"], 1);
        {
            auto prewarm = manager->prewarm();
            auto const* ready = std::get_if<PrewarmedProcess>(&*prewarm);
            ASSERT_TRUE(ready) << "the spare is still there";
            EXPECT_EQ(ready->process_id, "p-spare");
        }
        EXPECT_EQ(*spare.kills, 0);
        EXPECT_EQ(*busy.kills, 0);
    }

    // The eviction asks a shared process to forget one agent session and never fails: a refusal
    // or a process already gone is only logged, and nothing is retried.
    TEST(SessionPool, EvictionAsksOnceAndOnlyLogsAFailure)
    {
        IoThread io;
        test::LogCapture logs;
        acp::test::PipeAgent agent(io);
        auto evict = io.start(evict_agent_session(agent.client, "agent-3"));
        auto request = agent.read_message();
        ASSERT_TRUE(request);
        EXPECT_TRUE((*request)["method"].get<std::string>().ends_with("/internal/evict_sessions")) << request->dump();
        EXPECT_EQ((*request)["params"], (nlohmann::json { { "sessionIds", { "agent-3" } } }));
        agent.write_line({ { "jsonrpc", "2.0" }, { "id", (*request)["id"] },
            { "error", { { "code", -32601 }, { "message", "unknown method" } } } });
        ASSERT_EQ(evict.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(logs.matching("evict session failed (soft): unknown method (code -32601)").size(), 1u);
        EXPECT_FALSE(agent.read_line(50ms)) << "not asked again";

        agent.client->mark_dead();
        io.run(evict_agent_session(agent.client, "agent-4"));
        EXPECT_EQ(logs.matching("evict session failed (soft): agent stdout closed before ").size(), 1u);
        EXPECT_FALSE(agent.read_line(50ms)) << "nothing is written to a process that is gone";
    }

} // namespace
} // namespace pelmor
