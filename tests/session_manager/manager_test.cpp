/*
 * Tests the session manager from single state changes up to whole chats. A manager keeps one live
 * chat, maps of background and parked chats, a prewarm slot and remembered tool identities, each
 * reached through an accessor that holds a lock as long as its result lives. The smaller tests put
 * hand-built runtimes with counted processes into these places, call one function and check where
 * chats went, which processes were killed and which events were sent. The later ones connect, send
 * and stop against a pipe, the in-process mock agent or a real child, with messages stored under a
 * temporary PELMOR_GUI_HOME.
 */
#include "agent/acp/agent_events.hpp"
#include "agent/acp/client.hpp"
#include "agent/acp/mock_agent.hpp"
#include "core/events.hpp"
#include "session_manager/connect.hpp"
#include "session_manager/control.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/process.hpp"
#include "session_manager/stream.hpp"
#include "session_manager/turn.hpp"
#include "session_manager/watchdog.hpp"
#include "store/messages.hpp"
#include "foundation/settings/settings.hpp"
#include "support/acp_harness.hpp"
#include "support/event_recorder.hpp"
#include "support/live_events.hpp"
#include "support/test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pelmor {
namespace {

    using namespace std::chrono_literals;
    using acp::test::CountedProcess;
    using acp::test::IoThread;
    using test::child_process_count;
    using test::eventually;
    using EventLog = test::EventRecorder;
    using test::ScopedEnv;
    using test::TempDir;

    // Builds a connected chat with no turn running. The client may be null for tests that need no
    // process; now becomes the time from which idle and stall limits are counted.
    SessionRuntime ready_runtime(std::string id, std::string process_id, AgentHandle client, Instant now = {})
    {
        auto runtime = make_runtime(std::move(id), now);
        runtime.process_id = std::move(process_id);
        runtime.client = std::move(client);
        runtime.state = SessionState::ready;
        // Read back from the runtime because id was moved into make_runtime above and no longer
        // holds the text.
        runtime.meta.id = runtime.session_id;
        return runtime;
    }

    // Builds a parked chat as it looks after use: submitted is set, the mark that makes
    // vacate_live_slot park a chat instead of dropping it. Chats given the same process_id form
    // one group for recycling, whatever their session ids.
    ParkedSession parked_on(std::string id, std::string process_id, AgentHandle client, Instant last_activity)
    {
        auto runtime = ready_runtime(std::move(id), std::move(process_id), std::move(client), last_activity);
        runtime.submitted = true;
        return park_runtime(std::move(runtime));
    }

    using test::turn_over;

    // The slot locks nest only in the order of their ranks. One taken out of order stops a
    // debug build where it happens, rather than deadlocking some later run that meets the
    // other order on another thread.
    struct LockOrderCase {
        char const* name;
        // A plain function pointer, so the lambdas in the table can't capture; they get the
        // manager as their argument.
        void (*take)(SessionManager&);
        char const* stop; // what the stop says; nullptr: an allowed nesting
    };

    // Together the rows fix the order: prewarm, then live, then background, with parked allowed
    // after live but refused after background. The identities lock stands alone: it is refused
    // while live is held, and live is refused while it is held. A new slot lock needs rows here
    // for both its allowed and its refused nestings.
    LockOrderCase const lock_order_cases[] = {
        { "prewarm_live_background",
            [](SessionManager& m) {
                // The named results keep their locks until the lambda returns, so all three are
                // held at once. Temporaries would let go at the end of each statement and test no
                // nesting.
                auto prewarm = m.prewarm();
                auto live = m.live();
                auto background = m.background();
            },
            nullptr },
        { "live_parked",
            [](SessionManager& m) {
                auto live = m.live();
                auto parked = m.parked();
            },
            nullptr },
        { "live_after_background",
            [](SessionManager& m) {
                auto background = m.background();
                auto live = m.live();
            },
            "out of order" },
        { "parked_and_background",
            [](SessionManager& m) {
                auto background = m.background();
                auto parked = m.parked();
            },
            "out of order" },
        { "prewarm_after_live",
            [](SessionManager& m) {
                auto live = m.live();
                auto prewarm = m.prewarm();
            },
            "out of order" },
        { "identities_with_live",
            [](SessionManager& m) {
                auto live = m.live();
                auto identities = m.tool_identities();
            },
            "while another is held" },
        { "live_with_identities",
            [](SessionManager& m) {
                auto identities = m.tool_identities();
                auto live = m.live();
            },
            "out of order" },
    };

    TEST(SessionManagerLocks, NestOnlyInRankOrder)
    {
        // The threadsafe style runs the test binary again for each death test instead of going on
        // in a bare fork, which matters in a program whose other tests start threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The context is never run: taking locks needs no IO, and the manager is only given its
        // executor.
        boost::asio::io_context io;
        SessionManager manager(io.get_executor());
        for (auto const& c : lock_order_cases) {
            if (!c.stop) {
                c.take(manager);
                // Every lock was let go again: the whole order is open once more.
                c.take(manager);
            } else {
                // In a debug build the call must die with output matching c.stop. With NDEBUG the
                // macro just runs the statement, and a single thread taking two different locks in
                // the wrong order doesn't block.
                EXPECT_DEBUG_DEATH(c.take(manager), c.stop) << c.name;
            }
        }
    }

    TEST(SessionManagerState, TransitionTable)
    {
        using S = SessionState;
        // Nine events are tried from each of these six states, 54 cases in all. The compiler
        // doesn't check this list against the enum, so a new state has to be added by hand to be
        // covered.
        constexpr S all[] = { S::idle, S::connecting, S::ready, S::streaming, S::awaiting_permission, S::disconnected };
        // Two different errors, so that after a transition the cell shows whether its earlier
        // error was kept, replaced or emptied.
        SessionError const err { SessionErrorCode::agent_crashed, "boom" };
        SessionError const old { SessionErrorCode::auth_failed, "old" };
        struct Row {
            std::string_view event;
            // Transitions that return nothing report true here, as they have no refusal to pass
            // on. For them the state check alone shows that an event in the wrong state changes
            // nothing.
            std::function<bool(SessionRuntime&)> apply; // false when the transition was refused
            std::function<S(S)> expected;
        };
        // Each expected function maps the starting state to the state afterwards, and returning s
        // unchanged means the event has no effect there. finish, for example, takes streaming and
        // awaiting_permission to ready and leaves the other four alone.
        std::vector<Row> rows = {
            { "connected",
                [](SessionRuntime& c) {
                    connected(c);
                    return true;
                },
                [](S s) { return s == S::connecting ? S::ready : s; } },
            { "connect_failed", [&](SessionRuntime& c) { return connect_failed(c, err).has_value(); },
                [](S s) { return s == S::connecting ? S::disconnected : s; } },
            { "begin_stream", [](SessionRuntime& c) { return begin_stream_transition(c).has_value(); },
                [](S s) { return s == S::ready ? S::streaming : s; } },
            { "permission_asked",
                [](SessionRuntime& c) {
                    permission_asked(c);
                    return true;
                },
                [](S s) { return s == S::streaming ? S::awaiting_permission : s; } },
            { "permission_answered",
                [](SessionRuntime& c) {
                    permission_answered(c);
                    return true;
                },
                [](S s) { return s == S::awaiting_permission ? S::streaming : s; } },
            { "turn_reopened",
                [](SessionRuntime& c) {
                    turn_reopened(c);
                    return true;
                },
                [](S s) { return s == S::ready ? S::streaming : s; } },
            { "finish",
                [](SessionRuntime& c) {
                    finish(c);
                    return true;
                },
                [](S s) { return s == S::streaming || s == S::awaiting_permission ? S::ready : s; } },
            { "fail_with", [&](SessionRuntime& c) { return fail_with(c, err).has_value(); },
                [](S s) { return s == S::idle || s == S::disconnected ? s : S::disconnected; } },
            { "disconnect",
                [](SessionRuntime& c) {
                    disconnect(c);
                    return true;
                },
                [](S s) { return s == S::idle || s == S::disconnected ? s : S::disconnected; } },
        };
        for (auto const& row : rows)
            for (auto from : all) {
                // A fresh cell for each pair, so no case inherits the state or error left by the
                // one before.
                SessionRuntime cell;
                cell.last_error = old;
                cell.state = from;
                bool const accepted = row.apply(cell);
                EXPECT_EQ(cell.state, row.expected(from)) << row.event << " from " << session_state_log_text(from);
                // The error follows its own rules. disconnect empties it from each state, also
                // from idle and disconnected, where the state stays put. fail_with and
                // connect_failed store the new error only if accepted. All other events keep the
                // old one, so even a successful connect or a new stream doesn't clear it.
                if (row.event == "disconnect")
                    EXPECT_FALSE(cell.last_error) << "disconnect empties the error";
                else if ((row.event == "fail_with" || row.event == "connect_failed") && accepted)
                    EXPECT_EQ(cell.last_error, err);
                else
                    EXPECT_EQ(cell.last_error, old) << row.event << " from " << session_state_log_text(from);
            }

        // A refused transition names both the event and the state it came from, which is what a
        // log reader needs to place it.
        SessionRuntime streaming;
        streaming.state = S::streaming;
        auto refused = begin_stream_transition(streaming);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "invalid transition: begin_stream from Streaming");
    }

    TEST(SessionManagerState, IdleViewAndRuntimeViewJson)
    {
        // Written with a capital here and in lower case in the chat tests: both select the mock
        // backend.
        ScopedEnv mock("PELMOR_GUI_ACP", "Mock");
        auto idle = session_state_to_json(idle_view());
        // Comparing the dumped text fixes the order of the keys too, and shows that unset ids are
        // sent as null rather than left out.
        EXPECT_EQ(idle.dump(),
            R"({"sessionId":null,"agentSessionId":null,"state":"idle","lastError":null,)"
            R"("streamingMessageId":null,"backend":"mock_acp","modelId":null,"projectPath":null,"title":""})");

        auto runtime = make_runtime("s1", {});
        runtime.meta.title = "Chat";
        runtime.last_error = SessionError { SessionErrorCode::process_limit, "full" };
        runtime.state = SessionState::disconnected;
        auto json = session_state_to_json(runtime_state_view(runtime));
        EXPECT_EQ(json["state"], "disconnected");
        // The error code goes out as an upper-case word, unlike the state, which is sent in lower
        // case.
        EXPECT_EQ(json["lastError"]["code"], "PROCESS_LIMIT");
        EXPECT_EQ(json["title"], "Chat");
    }

    // The turn reset empties the turn's fields but keeps the retry record: the agent's own error
    // after a provider give-up must still see that the turn's failure was stored. The next
    // turn starts with none of it.
    TEST(SessionManagerState, TurnResetKeepsTheRetryRecordUntilTheNextTurn)
    {
        auto runtime = make_runtime("s", {});
        runtime.state = SessionState::ready;
        // begin_stream is accepted only from ready. It opens the turn: a turn id, a streaming
        // message id, prompt_in_flight, and submitted, which outlives the turn.
        ASSERT_TRUE(begin_stream(runtime, {}));
        auto const first_turn = runtime.turn_id;
        // Each field gets a value other than its default, so an emptied field can be told from one
        // that was never set.
        runtime.assistant_text = "half";
        runtime.thought_text = "hmm";
        runtime.text_since_thought = true;
        runtime.open_tool_ids.insert("t");
        runtime.stall_notices = 2;
        runtime.retry_attempt = 3;
        runtime.retry_exhausted = true;
        runtime.pending_plan_rpc_id = 5;
        reset_turn_state(runtime);
        EXPECT_FALSE(runtime.prompt_in_flight);
        EXPECT_FALSE(runtime.turn_id);
        EXPECT_FALSE(runtime.streaming_message_id);
        EXPECT_TRUE(runtime.assistant_text.empty());
        EXPECT_TRUE(runtime.thought_text.empty());
        EXPECT_FALSE(runtime.text_since_thought);
        EXPECT_TRUE(runtime.open_tool_ids.empty());
        EXPECT_EQ(runtime.stall_notices, 0u);
        EXPECT_FALSE(runtime.pending_plan_rpc_id);
        EXPECT_TRUE(runtime.retry_exhausted);
        EXPECT_EQ(runtime.retry_attempt, 3u);
        EXPECT_TRUE(runtime.submitted) << "the chat has been used";

        // The state is put back by hand because begin_stream refuses to start from streaming.
        runtime.state = SessionState::ready;
        ASSERT_TRUE(begin_stream(runtime, {}));
        EXPECT_TRUE(runtime.prompt_in_flight);
        EXPECT_TRUE(runtime.turn_id);
        // Each turn has an id of its own, so something left over from the first turn can be told
        // from the second.
        EXPECT_NE(runtime.turn_id, first_turn);
        EXPECT_TRUE(runtime.streaming_message_id);
        EXPECT_FALSE(runtime.retry_exhausted);
        EXPECT_EQ(runtime.retry_attempt, 0u);
    }

    TEST(SessionManagerState, BusyTestAndTurnReset)
    {
        auto runtime = make_runtime("s", {});
        runtime.state = SessionState::ready;
        EXPECT_FALSE(runtime_is_busy(runtime));
        // The id alone doesn't make a ready chat busy; awaiting_permission is the state that
        // stands for an open permission.
        runtime.pending_permission_rpc_id = 4;
        EXPECT_FALSE(runtime_is_busy(runtime)) << "a permission alone counts only through the state";
        // An open tool does make a ready chat busy, so it must not be parked or recycled although
        // its state says ready.
        runtime.open_tool_ids.insert("t");
        EXPECT_TRUE(runtime_is_busy(runtime));
        EXPECT_TRUE(runtime_preserve(runtime));
        reset_turn_state(runtime);
        EXPECT_FALSE(runtime_is_busy(runtime));
        EXPECT_EQ(runtime.pending_permission_rpc_id, 4u) << "the open permission outlives the reset";
        // Busy and worth preserving differ here: a disconnected chat with a message still open
        // counts as busy, but it has no running agent to preserve it for.
        runtime.state = SessionState::disconnected;
        runtime.streaming_message_id = "m";
        EXPECT_TRUE(runtime_is_busy(runtime));
        EXPECT_FALSE(runtime_preserve(runtime));
    }

    // Values outside the range are moved to the nearest limit, not refused: 1 to 32 agents, 1 to
    // 1440 idle minutes (one day), and 15 to 900 stall seconds. Zero therefore means the minimum,
    // not "no limit".
    TEST(SessionManagerPool, LimitsClamp)
    {
        EXPECT_EQ(effective_max_agents(0), 1u);
        EXPECT_EQ(effective_max_agents(8), 8u);
        EXPECT_EQ(effective_max_agents(33), 32u);
        EXPECT_EQ(effective_idle_minutes(0), 1u);
        EXPECT_EQ(effective_idle_minutes(5000), 1440u);
        EXPECT_EQ(effective_stall_seconds(5), 15u);
        EXPECT_EQ(effective_stall_seconds(10000), 900u);
    }

    TEST(SessionManagerPool, ReclaimTakesTheLongestIdleGroupWhole)
    {
        IoThread io;
        EventLog log;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess shared(io), recent(io);
        Instant const t0 {};
        // Chats a and b share one process, last used at 10:00 and 10:30; c has its own, last used
        // at 10:10. The shared group goes first because its oldest chat is older than c. Judged by
        // its newest chat, 10:30, it would have been c's turn.
        manager->parked()->emplace("a", parked_on("a", "p-shared", shared.client, t0 + 10h));
        manager->parked()->emplace("b", parked_on("b", "p-shared", shared.client, t0 + 10h + 30min));
        manager->parked()->emplace("c", parked_on("c", "p-recent", recent.client, t0 + 10h + 10min));
        EXPECT_EQ(count_active_agents(*manager), 3u) << "bindings count per chat";

        // Three bindings against a limit of 1: dropping a and b together brings the count to 1, so
        // c can stay.
        io.run(recycle_parked_for_limit(manager, 1));
        EXPECT_EQ(*shared.kills, 1);
        EXPECT_EQ(*recent.kills, 0);
        EXPECT_EQ(manager->parked()->size(), 1u);
        EXPECT_TRUE(manager->parked()->contains("c"));
        auto recycled = log.named("session://idle_recycled");
        // Two events for one kill, since each chat that lost its process is told separately.
        ASSERT_EQ(recycled.size(), 2u);
        EXPECT_EQ(recycled[0]["reason"], "capacity");
    }

    TEST(SessionManagerPool, ReclaimLeavesAProcessThatABusyChatStillUses)
    {
        IoThread io;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess shared(io);
        auto live = ready_runtime("live", "p1", shared.client);
        // A streaming live chat on p1 makes the process untouchable, though the parked chat on the
        // same id can still lose its place.
        live.state = SessionState::streaming;
        *manager->live() = std::move(live);
        manager->parked()->emplace("old", parked_on("old", "p1", shared.client, {}));
        io.run(recycle_parked_for_limit(manager, 1));
        EXPECT_TRUE(manager->parked()->empty());
        EXPECT_EQ(*shared.kills, 0) << "the live chat's turn keeps its process";
    }

    TEST(SessionManagerPool, GateRefusesWhenOnlyBusyChatsRemain)
    {
        IoThread io;
        EventLog log;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess b1(io), b2(io), p1(io), p2(io);
        // Holds pointers so that the loop uses the counted processes declared above, whose kill
        // counts are checked at the end.
        for (auto [id, proc] : { std::pair { "b1", &b1 }, std::pair { "b2", &b2 } }) {
            auto runtime = ready_runtime(id, std::string("proc-") + id, proc->client);
            runtime.state = SessionState::streaming;
            manager->background()->emplace(id, std::move(runtime));
        }
        manager->parked()->emplace("p1", parked_on("p1", "proc-p1", p1.client, Instant {} + 1h));
        manager->parked()->emplace("p2", parked_on("p2", "proc-p2", p2.client, Instant {} + 2h));
        // The chat asking for a process sits in the live slot as connecting and has no process id
        // yet, so it isn't one of the bindings to reclaim.
        auto connecting = make_runtime("new", {});
        connecting.state = SessionState::connecting;
        *manager->live() = std::move(connecting);

        // Two busy and two parked chats against a limit of 2. Both parked processes are given up
        // first, but the two busy ones still fill the limit and leave no room for a third, so the
        // gate refuses.
        EXPECT_FALSE(io.run(check_process_capacity(manager, "new", 2)));
        EXPECT_EQ(*p1.kills + *p2.kills, 2);
        EXPECT_EQ(*b1.kills + *b2.kills, 0);
        // A refusal doesn't just return false: it also takes the connecting chat to disconnected
        // with the process_limit error, so the chat doesn't stay in connecting.
        EXPECT_EQ((*manager->live())->state, SessionState::disconnected);
        EXPECT_EQ((*manager->live())->last_error->code, SessionErrorCode::process_limit);
        auto limit = log.named("session://process_limit");
        ASSERT_EQ(limit.size(), 1u);
        EXPECT_EQ(limit[0]["maxConcurrentAgents"], 2);
        EXPECT_EQ(limit[0]["message"],
            "Agent process limit reached (max 2 concurrent). Idle parked chats were already reclaimed; stop a running "
            "turn or raise the limit in Settings → Runtime → Process pool.");
    }

    TEST(SessionManagerPool, DeadParkedAndBackgroundArePruned)
    {
        IoThread io;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess dead(io), alive(io);
        // Marked dead before parking, so the pruning finds a client that is present but no longer
        // running.
        dead.client->mark_dead();
        manager->parked()->emplace("dead", parked_on("dead", "pd", dead.client, {}));
        manager->parked()->emplace("alive", parked_on("alive", "pa", alive.client, {}));
        // A null client counts as gone as well, although the runtime's state still says ready.
        manager->background()->emplace("gone", ready_runtime("gone", "pg", nullptr));
        prune_dead_parked(*manager);
        prune_dead_background(*manager);
        EXPECT_EQ(manager->parked()->size(), 1u);
        EXPECT_TRUE(manager->background()->empty());
        EXPECT_EQ(*dead.kills, 0) << "a process that is gone is not stopped again";
    }

    // Walks the live slot through each way out: a busy chat goes to the background, a used one is
    // parked, and one that was only looked at is dropped. In the last case its process is stopped
    // only if no other chat is bound to it.
    TEST(SessionManagerFocus, VacateMovesEachKindOfChatToItsPlace)
    {
        IoThread io;
        EventLog log;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess busy(io), submitted(io), viewed(io), shared(io);

        auto runtime = ready_runtime("busy", "p-busy", busy.client);
        // The open tool makes this ready chat busy, and that is what sends it to the background
        // instead of the parked map.
        runtime.open_tool_ids.insert("tool-1");
        *manager->live() = std::move(runtime);
        release_live_session(*manager);
        EXPECT_TRUE(manager->background()->contains("busy"));
        auto announced = log.named("session://runtime");
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0]["state"], "streaming") << "a ready chat with an open tool leaves as streaming";

        runtime = ready_runtime("done", "p-sub", submitted.client);
        runtime.submitted = true;
        *manager->live() = std::move(runtime);
        vacate_live_slot(*manager);
        EXPECT_TRUE(manager->parked()->contains("done"));

        // The parked chat "other" is bound to p-shared too, so dropping the viewed-only chat
        // "peek" must not stop that process.
        manager->parked()->emplace("other", parked_on("other", "p-shared", shared.client, {}));
        runtime = ready_runtime("peek", "p-shared", shared.client);
        *manager->live() = std::move(runtime);
        vacate_live_slot(*manager);
        EXPECT_FALSE((*manager->live()));
        EXPECT_EQ(*shared.kills, 0) << "a shared process stays for the other chat";

        // Same kind of chat, but nothing else uses p-view. The stop isn't awaited by
        // vacate_live_slot, which is an ordinary call, so the kill is waited for with eventually.
        runtime = ready_runtime("look", "p-view", viewed.client);
        *manager->live() = std::move(runtime);
        vacate_live_slot(*manager);
        EXPECT_FALSE((*manager->live()));
        EXPECT_TRUE(eventually([&] { return *viewed.kills == 1; })) << "a viewed-only chat gives its process back";

        // An idle runtime that still holds a running process does not leave it orphaned.
        CountedProcess idle_proc(io);
        runtime = ready_runtime("idle", "p-idle", idle_proc.client);
        runtime.state = SessionState::disconnected;
        *manager->live() = std::move(runtime);
        vacate_live_slot(*manager);
        EXPECT_TRUE(eventually([&] { return *idle_proc.kills == 1; }));
        // Moving a chat to the background or parking it keeps its process running, also after the
        // later chats have passed through the live slot.
        EXPECT_EQ(*busy.kills + *submitted.kills, 0);
    }

    TEST(SessionManagerFocus, BackgroundChatWhoseTurnEndedIsParked)
    {
        IoThread io;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess proc(io), dead(io);
        // Three ready background chats with three outcomes: "ok" is parked, "dead" stays because
        // its client is gone, and "busy" stays because a stop reason is still held back.
        manager->background()->emplace("ok", ready_runtime("ok", "p", proc.client));
        dead.client->mark_dead();
        manager->background()->emplace("dead", ready_runtime("dead", "pd", dead.client));
        auto busy = ready_runtime("busy", "pb", proc.client);
        // A deferred stop means the turn hasn't been closed yet, so the chat counts as busy
        // although its state is ready.
        busy.deferred_stop_reason = "end_turn";
        manager->background()->emplace("busy", std::move(busy));
        park_ready_background_sessions(*manager);
        EXPECT_TRUE(manager->parked()->contains("ok"));
        EXPECT_TRUE(manager->background()->contains("dead"));
        EXPECT_TRUE(manager->background()->contains("busy"));
    }

    TEST(SessionManagerFocus, SendingToAParkedChatWhileLiveIsBusyRunsItInTheBackground)
    {
        IoThread io;
        EventLog log;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess live_proc(io), parked_proc(io);
        auto live = ready_runtime("live", "pl", live_proc.client);
        // With the live chat in a turn, the parked one can't take its slot. It moves to the
        // background map instead, where it can take a prompt without disturbing the live chat.
        live.state = SessionState::streaming;
        *manager->live() = std::move(live);
        manager->parked()->emplace("p", parked_on("p", "pp", parked_proc.client, {}));
        ASSERT_TRUE(make_promptable(*manager, "p"));
        EXPECT_EQ((*manager->live())->session_id, "live");
        ASSERT_TRUE(manager->background()->contains("p"));
        EXPECT_EQ(manager->background()->at("p").state, SessionState::ready);
        EXPECT_EQ(log.named("session://runtime").size(), 1u);

        // A chat found in none of the places can't be given a process here. The caller gets an
        // error that asks for a reconnect.
        auto missing = make_promptable(*manager, "nowhere");
        ASSERT_FALSE(missing);
        EXPECT_EQ(
            missing.error().message, "CONNECT_FAILED: chat nowhere has no live agent process — reconnect and retry");
    }

    TEST(SessionManagerFocus, UnparkingAChatWhileLiveIsIdleMakesItLive)
    {
        IoThread io;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess live_proc(io), parked_proc(io);
        auto live = ready_runtime("live", "pl", live_proc.client);
        // Having been used, the idle live chat is parked when "p" takes over its slot. Without
        // this mark it would be dropped as viewed-only.
        live.submitted = true;
        *manager->live() = std::move(live);
        manager->parked()->emplace("p", parked_on("p", "pp", parked_proc.client, {}));
        ASSERT_TRUE(make_promptable(*manager, "p"));
        EXPECT_EQ((*manager->live())->session_id, "p");
        EXPECT_TRUE(manager->parked()->contains("live"));
    }

    TEST(SessionManagerFocus, RecycleAllStopsEveryProcessAndSoftRespawnSparesABusyTwin)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        IoThread io;
        EventLog log;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess live_proc(io), bg_proc(io), parked_proc(io);
        auto live = ready_runtime("live", "pl", live_proc.client);
        // An unanswered plan approval dies with the process, so the recycle has to report its id
        // in permissions_invalidated.
        live.pending_plan_rpc_id = 3;
        *manager->live() = std::move(live);
        auto bg = ready_runtime("bg", "pb", bg_proc.client);
        bg.state = SessionState::streaming;
        manager->background()->emplace("bg", std::move(bg));
        manager->parked()->emplace("p", parked_on("p", "pp", parked_proc.client, {}));
        // Recycling all agents stops even the process of a streaming chat. The live runtime stays
        // in its slot as disconnected, while the background map is emptied.
        io.run(recycle_all_agents(manager, "settings"));
        EXPECT_EQ(*live_proc.kills + *bg_proc.kills + *parked_proc.kills, 3);
        EXPECT_EQ((*manager->live())->state, SessionState::disconnected);
        EXPECT_TRUE(manager->background()->empty());
        auto recycled = log.named("session://agents_recycled");
        ASSERT_EQ(recycled.size(), 1u);
        // Three separate processes were bound, one in each place, so the event counts three.
        EXPECT_EQ(recycled[0]["killed"], 3);
        auto invalidated = log.named("session://permissions_invalidated");
        ASSERT_EQ(invalidated.size(), 1u);
        EXPECT_EQ(invalidated[0]["sessions"][0]["planRpcId"], 3);

        // The idle live chat moves off a process that a background turn still uses: it only
        // lets go of its binding.
        CountedProcess shared(io);
        *manager->live() = ready_runtime("idle", "shared", shared.client);
        // Bound to the same process id as the idle live chat, and streaming: this is the twin
        // whose turn must survive the respawn.
        auto busy = ready_runtime("busy", "shared", shared.client);
        busy.state = SessionState::streaming;
        manager->background()->emplace("busy", std::move(busy));
        // Unlike recycle_all_agents, this looks at who else uses the process. The live chat ends
        // up disconnected without a client, and the process goes on for the background turn.
        io.run(soft_respawn_live_agent(manager, "mcp"));
        EXPECT_EQ(*shared.kills, 0);
        EXPECT_EQ((*manager->live())->state, SessionState::disconnected);
        EXPECT_FALSE((*manager->live())->client);
    }

    TEST(SessionManagerWatchdog, IdleRecycleNeedsTheWholeGroupIdle)
    {
        IoThread io;
        EventLog log;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess proc(io);
        Instant const now = Instant {} + 100h;
        // With a limit of 30 minutes, a has been idle for 40 but b for only 10. They share process
        // p, so the group is spared as a whole and a stays parked too.
        manager->parked()->emplace("a", parked_on("a", "p", proc.client, now - 40min));
        manager->parked()->emplace("b", parked_on("b", "p", proc.client, now - 10min));
        io.run(idle_watchdog_tick(manager, 30, now));
        EXPECT_EQ(manager->parked()->size(), 2u);
        EXPECT_EQ(*proc.kills, 0);

        // 25 minutes later they have been idle for 65 and 35 minutes, both over the limit. One
        // process is stopped and two events go out, one per chat.
        io.run(idle_watchdog_tick(manager, 30, now + 25min));
        EXPECT_TRUE(manager->parked()->empty());
        EXPECT_EQ(*proc.kills, 1);
        EXPECT_EQ(log.named("session://idle_recycled").size(), 2u);
    }

    TEST(SessionManagerWatchdog, IdleLiveChatIsDisconnectedButABusyOneNever)
    {
        IoThread io;
        EventLog log;
        auto manager = std::make_shared<SessionManager>(io.executor());
        CountedProcess proc(io), parked_proc(io);
        Instant const now = Instant {} + 100h;
        // Two hours idle against a limit of 30 minutes, so time alone would recycle this chat; the
        // deferred stop is the one thing that holds it back.
        auto live = ready_runtime("live", "p", proc.client, now - 2h);
        live.deferred_stop_reason = "end_turn";
        *manager->live() = std::move(live);
        io.run(idle_watchdog_tick(manager, 30, now));
        EXPECT_EQ((*manager->live())->state, SessionState::ready) << "a chat with a deferred stop is never recycled";

        (*manager->live())->deferred_stop_reason.reset();
        // The twin was active just now and has a client object of its own, but its process id is
        // also "p". It goes along because chats are matched by process id, and a parked chat can't
        // outlive its process.
        manager->parked()->emplace("twin", parked_on("twin", "p", parked_proc.client, now));
        io.run(idle_watchdog_tick(manager, 30, now));
        EXPECT_EQ((*manager->live())->state, SessionState::disconnected);
        // An idle disconnect isn't a failure, so the page finds no error to show, in contrast to
        // the process-limit refusal.
        EXPECT_FALSE((*manager->live())->last_error);
        EXPECT_FALSE((*manager->live())->client);
        EXPECT_EQ(*proc.kills, 1);
        EXPECT_TRUE(manager->parked()->empty()) << "the parked chat on the same process goes with it";
        auto recycled = log.named("session://idle_recycled");
        // Only the live chat is announced here; the twin leaves the parked map without an event of
        // its own.
        ASSERT_EQ(recycled.size(), 1u);
        EXPECT_EQ(recycled[0]["sessionId"], "live");
    }

    TEST(SessionManagerWatchdog, ToolHeartbeatEveryTwentyFiveSecondsUntilThreeHoursSilent)
    {
        IoThread io;
        EventLog log;
        auto manager = std::make_shared<SessionManager>(io.executor());
        Instant const t0 = Instant {} + 100h;
        auto live = ready_runtime("s", "p", nullptr, t0);
        live.state = SessionState::streaming;
        live.streaming_message_id = "m";
        live.open_tool_ids.insert("tool-1");
        // The tool's last sign of life. The three-hour silence is counted from this time, not from
        // the last heartbeat.
        live.tool_progress["tool-1"] = t0;
        *manager->live() = std::move(live);
        // The first tick beats at once, the one at 5 seconds is too early, and the one at 25
        // seconds beats again: two events in all.
        tool_watchdog_tick(*manager, 600, t0);
        tool_watchdog_tick(*manager, 600, t0 + 5s);
        tool_watchdog_tick(*manager, 600, t0 + 25s);
        auto beats = log.named("session://tool_heartbeat");
        ASSERT_EQ(beats.size(), 2u);
        EXPECT_EQ(beats[0]["openCount"], 1);
        EXPECT_EQ(beats[0]["intervalSecs"], 25);
        // Far more than 25 seconds have passed since the last beat, but the tool has now been
        // silent for exactly three hours, so the heartbeat stops.
        tool_watchdog_tick(*manager, 600, t0 + 3h);
        EXPECT_EQ(log.named("session://tool_heartbeat").size(), 2u);
    }

    TEST(SessionManagerWatchdog, StallNoticeTiersAndCap)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        Instant const t0 = Instant {} + 100h;
        auto runtime = ready_runtime("stall-chat", "p", nullptr, t0);
        runtime.state = SessionState::streaming;
        runtime.streaming_message_id = "m";
        runtime.prompt_in_flight = true;
        // The limit is inclusive: at 14 seconds nothing happens, at 15 the notice comes. No text
        // has arrived and no tool is open, hence the pre_first_token tier.
        EXPECT_TRUE(std::holds_alternative<StallNone>(decide_stall_action(runtime, 15, t0 + 14s)));
        auto action = decide_stall_action(runtime, 15, t0 + 15s);
        ASSERT_TRUE(std::holds_alternative<StallSoft>(action));
        EXPECT_EQ(std::get<StallSoft>(action).tier, StallTier::pre_first_token);
        // The decision itself records when it gave a notice. At 20 seconds only 5 have passed
        // since the one at 15, so the next is due at 30.
        EXPECT_TRUE(std::holds_alternative<StallNone>(decide_stall_action(runtime, 15, t0 + 20s)));

        runtime.open_tool_ids.insert("t");
        runtime.tool_progress["t"] = t0 + 29s; // keeps it from being pruned as an orphan
        // 15 seconds after the last notice, and with a tool now open the tier changes to
        // working_tools. The tool's own progress a second ago doesn't hold the notice back.
        action = decide_stall_action(runtime, 15, t0 + 30s);
        ASSERT_TRUE(std::holds_alternative<StallSoft>(action));
        EXPECT_EQ(std::get<StallSoft>(action).tier, StallTier::working_tools);
        EXPECT_TRUE(std::get<StallSoft>(action).saw_tool_activity);

        runtime.open_tool_ids.clear();
        runtime.tool_progress.clear();
        // Text has arrived and no tool is open any more, so the turn may in fact be over; the tier
        // says so instead of claiming that work goes on.
        runtime.assistant_text = "partial";
        action = decide_stall_action(runtime, 15, t0 + 45s);
        ASSERT_TRUE(std::holds_alternative<StallSoft>(action));
        EXPECT_EQ(std::get<StallSoft>(action).tier, StallTier::maybe_done);

        // 64 is the cap on notices in a turn. At 90 seconds 45 have passed since the last one, so
        // time would allow another and the cap alone stops it.
        runtime.stall_notices = 64;
        EXPECT_TRUE(std::holds_alternative<StallNone>(decide_stall_action(runtime, 15, t0 + 90s)));

        // Nothing outstanding any more: the turn is healed with its text kept.
        runtime.prompt_in_flight = false;
        // The notice count is still at its cap, so healing isn't bound by it. The call changes the
        // runtime it is given: the state goes to ready and the partial text is stored as a
        // message.
        action = decide_stall_action(runtime, 15, t0 + 120s);
        ASSERT_TRUE(std::holds_alternative<StallHeal>(action));
        EXPECT_EQ(runtime.state, SessionState::ready);
        auto stored = load_session_messages("stall-chat");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].content, "partial");
    }

    TEST(SessionManagerTurn, HistoryBootstrapAndLookupHint)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        std::vector<ChatMessageStored> list;
        // Twenty short messages, odd ones from the assistant, and the last marked as an error so
        // that its heading can be checked.
        for (int i = 0; i < 20; ++i)
            list.push_back({ "m" + std::to_string(i), i % 2 ? "assistant" : "user", "text " + std::to_string(i), {}, {},
                i == 19, {}, {} });
        // The 21st message. The last 16 are then this one and m5 to m19, so "text 0" falls
        // outside.
        list.push_back({ "long", "user", std::string(5000, 'x'), {}, {}, false, {}, {} });
        ASSERT_TRUE(save_session_messages("boot", list));
        auto transcript = build_history_bootstrap("boot");
        ASSERT_TRUE(transcript);
        EXPECT_EQ(transcript->find("### User\ntext 0\n"), std::string::npos) << "only the last 16 are kept";
        EXPECT_NE(transcript->find("### Assistant (error)\ntext 19\n"), std::string::npos);
        // An overlong message is cut rather than left out, and the note gives its full length of
        // 5,000 characters.
        EXPECT_NE(transcript->find(std::string(1960, 'x') + "…\n[truncated 5000 chars]"), std::string::npos);
        EXPECT_TRUE(transcript->ends_with("[End of prior context. Continue with the user's new message below.]\n"));

        auto const uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
        // The hint needs both a session id and a word such as "resume", in upper or lower case. An
        // id alone could be there for other reasons and doesn't bring it up.
        EXPECT_TRUE(session_lookup_hint_applies(std::string("please Resume ") + uuid));
        EXPECT_FALSE(session_lookup_hint_applies(uuid));
        EXPECT_NE(session_lookup_hint_text().find(home.path().generic_string() + "/sessions/<id>/messages.json"),
            std::string::npos)
            << "the hint names this machine's application home";
        // "/a" is already mentioned and isn't added twice, " /b " is trimmed before it is added,
        // and the empty entry is dropped.
        EXPECT_EQ(append_attachment_mentions("look\n@/a\n\n", { "/a", " /b ", "" }), "look\n@/a\n\n@/b");
    }

    TEST(SessionManagerTurn, StopWritesTheMarkerAndCancelsTheAgent)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        IoThread io;
        EventLog log;
        // The test holds the agent's end of the pipe, so it can read exactly what the client
        // wrote.
        acp::test::PipeAgent agent(io);
        agent.client->set_agent_session_id("agent-1");
        auto manager = std::make_shared<SessionManager>(io.executor());
        auto runtime = ready_runtime("stop-chat", "p", agent.client);
        runtime.meta.agent_session_id = "agent-1";
        ASSERT_TRUE(begin_stream(runtime, manager->now()));
        // The spaces around the text and its 300 characters test the marker: it carries the
        // trimmed text cut to 200.
        runtime.assistant_text = "  " + std::string(300, 'a') + "  ";
        *manager->live() = std::move(runtime);

        // Without a session id the stop is meant for the live chat. It answers with the chat's
        // view, already back to ready, without waiting for the agent to confirm.
        auto view = io.run(stop_turn(manager, std::nullopt));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->state, SessionState::ready);
        auto cancel = agent.read_message();
        ASSERT_TRUE(cancel);
        EXPECT_EQ((*cancel)["method"], "session/cancel");
        // The agent is addressed by its own session id, not by the id of the chat.
        EXPECT_EQ((*cancel)["params"]["sessionId"], "agent-1");
        auto stored = load_session_messages("stop-chat");
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[1].content, "turn_cancelled|user_stop|partial:" + std::string(200, 'a'));
        EXPECT_EQ(stored[1].marker, "turn_cancelled");
        EXPECT_EQ(log.named("session://turn_marker").size(), 1u);

        // Emptying the live slot leaves a stop without an id nothing to act on, which is reported
        // as an error.
        manager->live()->reset();
        auto none = io.run(stop_turn(manager, std::nullopt));
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message, "no active session");
    }

    TEST(SessionManagerTurn, RepliesReachTheAgent)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        IoThread io;
        acp::test::PipeAgent agent(io);
        auto manager = std::make_shared<SessionManager>(io.executor());
        auto runtime = ready_runtime("reply-chat", "p", agent.client);
        ASSERT_TRUE(begin_stream(runtime, manager->now()));
        // Moves the turn from streaming to awaiting_permission; answering the request later has to
        // bring it back.
        permission_asked(runtime);
        runtime.pending_permission_rpc_id = 7;
        runtime.pending_permission_tool = "write_file";
        runtime.pending_permission_options = nlohmann::json::array({
            { { "optionId", "allow-once" }, { "name", "Allow once" }, { "kind", "allow_once" } },
            { { "optionId", "reject-once" }, { "name", "Reject" }, { "kind", "reject_once" } },
        });
        // A question is open beside the permission, under another id. Answering one must not
        // settle the other.
        runtime.pending_ask_user_rpc_id = 9;
        *manager->live() = std::move(runtime);

        PermissionAnswer answer;
        answer.request_id = 7;
        // None of the offered options covers the whole session. The agent still gets an option id,
        // and the wider grant is remembered here under scope_key.
        answer.decision = "allow_for_session";
        answer.scope_key = "write_file:/tmp/x";
        auto view = io.run(resolve_permission(manager, answer));
        ASSERT_TRUE(view) << view.error().message;
        auto reply = agent.read_message();
        ASSERT_TRUE(reply);
        // The reply carries the id of the agent's request, which is how the agent matches the
        // answer to what it asked.
        EXPECT_EQ((*reply)["id"], 7);
        EXPECT_TRUE((*reply)["result"]["outcome"].contains("optionId"));
        EXPECT_EQ((*manager->live())->state, SessionState::streaming);
        EXPECT_FALSE((*manager->live())->pending_permission_rpc_id);
        EXPECT_TRUE((*manager->live())->session_allowed_scopes.contains("write_file:/tmp/x"));

        // With both optional arguments left out, the answer goes to the live chat's open question,
        // number 9.
        auto skipped = io.run(resolve_ask_user(manager, std::nullopt, std::nullopt, "skip", nlohmann::json::object()));
        ASSERT_TRUE(skipped) << skipped.error().message;
        auto question = agent.read_message();
        ASSERT_TRUE(question);
        EXPECT_EQ((*question)["id"], 9);
        EXPECT_FALSE((*manager->live())->pending_ask_user_rpc_id);

        // No plan approval was set up on this chat, so there is no request to answer and the call
        // fails instead of sending a reply.
        auto no_plan = io.run(resolve_plan(manager, std::nullopt, std::nullopt, "approve", std::nullopt));
        ASSERT_FALSE(no_plan);
        EXPECT_EQ(no_plan.error().message, "no pending plan approval");
    }

    // A turn that streamed nothing has its reply's place taken by the error; one that streamed
    // keeps its text (also what was still held for the page) and the error follows it.
    TEST(SessionManagerTurn, TurnErrorKeepsWhatWasStreamedAndFollowsIt)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        EventLog log;
        // The part after "; stderr:" is diagnostic output. The expected messages below end before
        // it, so it doesn't reach the chat.
        SessionError const closed { SessionErrorCode::network_provider, "Agent stream closed (EOF); stderr: boom" };

        auto silent = ready_runtime("silent-chat", "p", nullptr);
        ASSERT_TRUE(begin_stream(silent, {}));
        // The id the reply would have had. The error takes it over, so the chat doesn't keep an
        // empty reply next to the error.
        auto const placeholder = *silent.streaming_message_id;
        EXPECT_TRUE(complete_prompt_error(silent, closed));
        EXPECT_EQ(silent.state, SessionState::disconnected);
        auto stored = load_session_messages("silent-chat");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].id, placeholder);
        EXPECT_EQ(stored[0].content, "**NETWORK_PROVIDER**\n\nAgent stream closed (EOF)");
        EXPECT_TRUE(stored[0].is_error);

        // Clears the first chat's events; the order checked below must not be met by its
        // turn_error.
        log.clear();
        auto runtime = ready_runtime("err-chat", "p", nullptr);
        ASSERT_TRUE(begin_stream(runtime, {}));
        auto const reply_id = *runtime.streaming_message_id;
        runtime.assistant_text = "half";
        // Flushes the reply once while the turn is still open. Ending the turn must then complete
        // that row: two rows are expected in all, the first with the full text.
        flush_open_message(runtime, {}, false, true);
        runtime.assistant_text += " and more";
        // Text already in assistant_text but still held back from the page. It has to go out
        // before the error, or the page would show less than what was stored.
        runtime.pending_chunk = PendingStreamChunk { .message_id = reply_id, .text = " and more" };
        EXPECT_TRUE(complete_prompt_error(runtime, closed));
        EXPECT_EQ(runtime.state, SessionState::disconnected);
        stored = load_session_messages("err-chat");
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0].id, reply_id);
        EXPECT_EQ(stored[0].content, "half and more");
        EXPECT_FALSE(stored[0].is_error);
        EXPECT_NE(stored[1].id, reply_id);
        EXPECT_EQ(stored[1].content, "**NETWORK_PROVIDER**\n\nAgent stream closed (EOF)");
        EXPECT_TRUE(stored[1].is_error);
        auto const names = log.names();
        // names keeps the order of arrival, so comparing the two positions shows that the held
        // text came first.
        auto const held = std::ranges::find(names, "session://stream");
        auto const error = std::ranges::find(names, "session://turn_error");
        ASSERT_NE(held, names.end());
        EXPECT_LT(held, error);
        EXPECT_EQ(log.named("session://stream").back()["text"], " and more");
        EXPECT_EQ(log.named("session://turn_error").back()["messageId"], stored[1].id);

        // The summary is a short fixed word chosen by what the message contains, in upper or lower
        // case.
        EXPECT_EQ(turn_error_summary("RPC timeout on session/prompt"), "turn_timeout");
        EXPECT_EQ(turn_error_summary("Rpc Channel Closed"), "agent_disconnected");
    }

    // The whole road of a chat with the in-process mock agent.
    TEST(SessionManagerChat, MockAgentRunsAWholeChat)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        ScopedEnv mock("PELMOR_GUI_ACP", "mock");
        IoThread io;
        EventLog log;
        auto manager = std::make_shared<SessionManager>(io.executor());
        auto connected = io.run(connect_session(manager, std::nullopt, std::nullopt, std::nullopt));
        ASSERT_TRUE(connected) << connected.error().message;
        EXPECT_EQ(connected->state, SessionState::ready);
        EXPECT_EQ(connected->backend, "mock_acp");
        auto const sid = *connected->session_id;
        // A page reads the chat when it hears the last piece: the whole reply is stored by then.
        std::mutex seen_mutex;
        // Empty until the last piece is heard, which keeps "not heard yet" apart from "heard, but
        // nothing was stored".
        std::optional<std::string> stored_at_done;
        // Reads the store inside the handler, at the moment the event arrives. Reading it after
        // the turn would miss a reply that is stored too late. The subscription is declared after
        // the data it uses and so ends before it.
        auto watch = subscribe_events([&](std::string_view name, nlohmann::json const& payload) {
            if (name == "session://stream" && payload.value("done", false)) {
                auto list = load_session_messages(sid);
                std::lock_guard lock(seen_mutex);
                stored_at_done = list.empty() ? "" : list.back().content;
            }
        });

        auto sent = io.run(send_prompt(manager, sid, "hi", std::nullopt, std::nullopt));
        ASSERT_TRUE(sent) << sent.error().message;
        // The send answers once the turn is open; the reply streams in afterwards, so the rest has
        // to be waited for.
        EXPECT_EQ(sent->state, SessionState::streaming);
        ASSERT_TRUE(eventually([&] { return turn_over(manager); }));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(seen_mutex);
            return stored_at_done.has_value();
        }));
        {
            std::lock_guard lock(seen_mutex);
            EXPECT_EQ(stored_at_done, acp::mock_reply("hi"));
        }
        auto stored = load_session_messages(sid);
        // The pieces of the reply end up in one assistant row, not in a row each.
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0].role, "user");
        EXPECT_EQ(stored[0].content, "hi");
        EXPECT_EQ(stored[1].role, "assistant");
        EXPECT_EQ(stored[1].content, acp::mock_reply("hi"));
        auto chunks = log.named("session://stream");
        // As many events as pieces: the done flag comes with a piece of the reply, not in an extra
        // event at the end.
        EXPECT_EQ(chunks.size(), acp::mock_chunks(acp::mock_reply("hi")).size());
        EXPECT_EQ(chunks.front()["text"], "Mock A");

        // A prompt of blanks is refused before a turn is opened.
        auto empty = io.run(send_prompt(manager, sid, "   ", std::nullopt, std::nullopt));
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().message, "empty message");
        auto idle = io.run(disconnect_session(manager));
        EXPECT_EQ(idle.state, SessionState::idle);
    }

    // A stop that comes while the prompt is still on its way to the agent (here during the
    // host's image step, as a quick Stop after Send does) ends that turn for good: its reply
    // never starts, and the next prompt's turn is answered whole, not ended by the first one.
    TEST(SessionManagerChat, StopBeforeThePromptWentOutEndsThatTurnAndTheNextRunsWhole)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        ScopedEnv mock("PELMOR_GUI_ACP", "mock");
        IoThread io;
        EventLog log;
        auto manager = std::make_shared<SessionManager>(io.executor());
        auto connected = io.run(connect_session(manager, std::nullopt, std::nullopt, std::nullopt));
        ASSERT_TRUE(connected) << connected.error().message;
        auto const sid = *connected->session_id;
        // The step runs on the IO thread while the counter belongs to the test's thread, hence an
        // atomic.
        std::atomic<int> steps { 0 };
        // The image step is run before the prompt goes to the agent, so calling stop_turn from
        // inside it puts the stop exactly in that gap without relying on timing. The counter
        // limits this to the first send.
        set_host_vision_step(
            [&steps](ManagerHandle m, std::string id, std::string prompt, bool) -> boost::asio::awaitable<std::string> {
                if (steps++ == 0) {
                    auto stopped = co_await stop_turn(m, id);
                    EXPECT_TRUE(stopped) << stopped.error().message;
                }
                co_return prompt;
            });
        // The hook refers to the local counter, so it must be gone before the counter is. A
        // destructor does this even when an ASSERT leaves the test early.
        struct Restore {
            ~Restore() { set_host_vision_step({}); }
        } restore;

        auto first = io.run(send_prompt(manager, sid, "Tell me a long story", std::nullopt, std::nullopt));
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(first->state, SessionState::ready) << "the stopped turn is over when the send answers";
        EXPECT_TRUE(turn_over(manager));

        auto second = io.run(send_prompt(manager, sid, "Say goodbye", std::nullopt, std::nullopt));
        ASSERT_TRUE(second) << second.error().message;
        auto const reply = acp::mock_reply("Say goodbye");
        // Joins all streamed text since the connect, both turns included, so a single piece of the
        // first reply would make the comparison fail.
        auto streamed = [&] {
            std::string text;
            for (auto const& chunk : log.named("session://stream"))
                text += chunk.value("text", "");
            return text;
        };
        // Every piece streamed belongs to the second reply, and all of it came.
        EXPECT_TRUE(eventually([&] { return streamed().size() >= reply.size(); }));
        EXPECT_EQ(streamed(), reply);
        ASSERT_TRUE(eventually([&] { return turn_over(manager); }));
        auto stored = load_session_messages(sid);
        // The stopped turn leaves its prompt and a marker but no assistant row, so the second
        // turn's rows are at 2 and 3.
        ASSERT_EQ(stored.size(), 4u);
        EXPECT_EQ(stored[0].content, "Tell me a long story");
        EXPECT_EQ(stored[1].marker, "turn_cancelled");
        EXPECT_EQ(stored[2].content, "Say goodbye");
        EXPECT_EQ(stored[3].role, "assistant");
        EXPECT_EQ(stored[3].content, reply);
    }

    // The same road against the public SDK agent, started as a real child through the launch.
    TEST(SessionManagerChat, SdkAgentRunsAWholeChatAsAChildProcess)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", (home / "app").string());
        // nullopt clears the variable, so a mock setting in the surrounding environment can't
        // replace the real agent.
        ScopedEnv mock("PELMOR_GUI_ACP", std::nullopt);
        ScopedEnv path("PATH", test::install_sdk_peer_tool(home / "bin", "bench"));
        test::LiveEventDispatcher dispatcher;
        // Counted before anything is started, as the base for two checks: one child more after the
        // connect, and none left at the end.
        auto const children_before = child_process_count();
        {
            IoThread io;
            EventLog log;
            auto manager = std::make_shared<SessionManager>(io.executor());
            // A prewarmed process started with other options does not fit, and is stopped.
            CountedProcess misfit(io);
            // One different launch option is enough to make the waiting process unfit; the connect
            // must start its own and stop this one.
            LaunchProfile other;
            other.effort = "minimal";
            *manager->prewarm() = PrewarmedProcess { "misfit", misfit.client, other };
            auto connected = io.run(connect_session(manager, home.path().string(), std::nullopt, std::nullopt));
            ASSERT_TRUE(connected) << connected.error().message;
            ASSERT_EQ(connected->state, SessionState::ready)
                << (connected->last_error ? connected->last_error->message : std::string());
            EXPECT_EQ(connected->backend, "pelmor_agent_stdio");
            auto const sid = *connected->session_id;
            EXPECT_EQ(child_process_count(), children_before + 1);
            EXPECT_TRUE(eventually([&] { return *misfit.kills == 1; }));
            // What a page reading the chat on the turn's last piece finds.
            std::mutex seen_mutex;
            // A list instead of a single value, so a turn that announced its end twice would show
            // up as two entries.
            std::vector<std::string> stored_at_done;
            auto watch = subscribe_events([&](std::string_view name, nlohmann::json const& payload) {
                if (name == "session://stream" && payload.value("done", false)) {
                    auto list = load_session_messages(sid);
                    std::lock_guard lock(seen_mutex);
                    stored_at_done.push_back(list.empty() ? "" : list.back().content);
                }
            });

            // The test agent answers a number with that many "token " words, so the expected reply
            // follows from the prompt.
            auto sent = io.run(send_prompt(manager, sid, "3", std::nullopt, std::nullopt));
            ASSERT_TRUE(sent) << sent.error().message;
            ASSERT_TRUE(eventually([&] { return turn_over(manager); }, 20s));
            {
                std::lock_guard lock(seen_mutex);
                EXPECT_EQ(stored_at_done, std::vector<std::string> { "token token token " });
            }
            auto stored = load_session_messages(sid);
            ASSERT_EQ(stored.size(), 2u);
            EXPECT_EQ(stored[1].content, "token token token ");

            // Turns sent back to back: nothing left over from one turn may end the next early.
            for (int turn = 0; turn < 6; ++turn) {
                auto again = io.run(send_prompt(manager, sid, "3", std::nullopt, std::nullopt));
                ASSERT_TRUE(again) << again.error().message;
                ASSERT_TRUE(eventually([&] { return turn_over(manager); }, 20s));
                stored = load_session_messages(sid);
                // Two rows from the first turn and two for each one here: 4 after turn 0 and 14
                // after turn 5.
                ASSERT_EQ(stored.size(), 4u + 2u * turn);
                EXPECT_EQ(stored.back().content, "token token token ") << "turn " << turn;
            }

            // Stopped while the prompt is still on its way: the agent never gets it, and the
            // next turn is answered whole.
            std::atomic<bool> stop_next { true };
            // The exchange lets just one send be stopped: it returns true the first time and
            // leaves false for the prompt that follows.
            set_host_vision_step([&stop_next](ManagerHandle m, std::string id, std::string prompt,
                                     bool) -> boost::asio::awaitable<std::string> {
                if (stop_next.exchange(false))
                    (void)co_await stop_turn(m, id);
                co_return prompt;
            });
            auto stopped = io.run(send_prompt(manager, sid, "3", std::nullopt, std::nullopt));
            ASSERT_TRUE(stopped) << stopped.error().message;
            EXPECT_EQ(stopped->state, SessionState::ready);
            auto resent = io.run(send_prompt(manager, sid, "2", std::nullopt, std::nullopt));
            set_host_vision_step({});
            ASSERT_TRUE(resent) << resent.error().message;
            ASSERT_TRUE(eventually([&] { return turn_over(manager); }, 20s));
            stored = load_session_messages(sid);
            // 14 rows were there before. The stopped prompt and its marker are 14 and 15, the next
            // prompt and its full reply 16 and 17.
            ASSERT_EQ(stored.size(), 18u);
            EXPECT_EQ(stored[14].content, "3");
            EXPECT_EQ(stored[15].marker, "turn_cancelled");
            EXPECT_EQ(stored[16].content, "2");
            EXPECT_EQ(stored[17].content, "token token ");

            // A prewarmed process that fits is adopted by the next chat, and a fresh one waits.
            io.run(prewarm_agent(manager, true));
            // The id is copied out in a block of its own so that the slot's lock is released
            // before connect_session, which takes the process from that slot.
            std::string prewarmed;
            {
                auto prewarm = manager->prewarm();
                ASSERT_TRUE(std::holds_alternative<PrewarmedProcess>(*prewarm));
                prewarmed = std::get<PrewarmedProcess>(*prewarm).process_id;
            }
            auto second = io.run(connect_session(manager, home.path().string(), std::nullopt, std::nullopt));
            ASSERT_TRUE(second);
            EXPECT_EQ(second->state, SessionState::ready);
            EXPECT_NE(*second->session_id, sid);
            // The same process id shows that the waiting process was adopted rather than a new one
            // started.
            EXPECT_EQ((*manager->live())->process_id, prewarmed);
            EXPECT_TRUE(manager->parked()->contains(sid)) << "the first chat was parked warm";
            // The replacement is started in the background after the connect has answered, so the
            // slot may be empty for a while.
            ASSERT_TRUE(eventually(
                [&] {
                    auto prewarm = manager->prewarm();
                    return std::holds_alternative<PrewarmedProcess>(*prewarm);
                },
                20s));

            // Leaving: the viewed-only chat gives its process back; the idle watchdog recycles
            // the parked one; the spare prewarm is stopped by hand.
            auto idle = io.run(disconnect_session(manager));
            EXPECT_EQ(idle.state, SessionState::idle);
            // A limit of one minute and a time two hours ahead put the parked chat well past it
            // without any real waiting.
            io.run(idle_watchdog_tick(manager, 1, manager->now() + 2h));
            EXPECT_TRUE(manager->parked()->empty());
            // The client is taken out and the slot emptied under the lock, and the stop is awaited
            // after the lock is gone, so nothing waits on IO while holding it.
            AgentHandle spare;
            {
                auto prewarm = manager->prewarm();
                spare = std::get<PrewarmedProcess>(*prewarm).client;
                *prewarm = std::monostate {};
            }
            io.run(stop_process_task(spare));
            // Drops the test's own reference, so it doesn't keep the client alive while the pumps
            // run down.
            spare.reset();
            // Every process's reader and pump end before the loop goes away.
            EXPECT_TRUE(eventually([&] { return running_event_pumps() == 0; }, 20s));
        }
        // Checked after the inner block, when the manager and its IO thread are gone. A child's
        // exit may take a moment to show, so the count is polled.
        EXPECT_TRUE(eventually([&] { return child_process_count() == children_before; }))
            << "no agent outlives its chat";
    }

} // namespace
} // namespace pelmor
