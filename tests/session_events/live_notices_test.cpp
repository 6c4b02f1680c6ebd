#include "session_events/dispatch.hpp"

#include "core/event_table.hpp"
#include "core/events.hpp"
#include "store/messages.hpp"
#include "support/acp_harness.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace pelmor {
namespace {

    using namespace std::chrono_literals;
    namespace ev = acp::event;

    // Every event emitted while it lives; each payload must fit the event table.
    struct Heard : test::EventRecorder {
        Heard()
            : EventRecorder(true)
        {
        }
    };

    class SessionEventsNotices : public ::testing::Test {
    protected:
        // Declaration order matters here: gui_home takes its value from home.path() and manager
        // its executor from io, so home and io must be constructed first.
        test::TempDir home;
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", home.path().string() };
        acp::test::IoThread io;
        ManagerHandle manager = std::make_shared<SessionManager>(io.executor());
        Instant fake_now = Instant {} + 1000s;

        void SetUp() override
        {
            // The lambda reads fake_now at each call, so changing that field moves the manager's
            // time without installing a new clock.
            manager->clock = [this] { return fake_now; };
        }

        // A stored chat in the live slot; with `turn` its prompt is in flight.
        std::string live_chat(bool turn, std::shared_ptr<acp::AcpClient> client = nullptr)
        {
            // A non-fatal EXPECT, because ASSERT macros return without a value and do not compile
            // in a function that returns a string.
            auto created = create_session_record(std::nullopt, "Chat", false);
            EXPECT_TRUE(created) << created.error().message;
            auto runtime = make_runtime(created->id, {});
            runtime.meta = *created;
            // This id and the agent session id below must equal the pair that dispatch passes,
            // since that is how the event is addressed to this runtime.
            runtime.process_id = "p1";
            runtime.meta.agent_session_id = "a1";
            runtime.state = SessionState::ready;
            runtime.client = std::move(client);
            if (turn) {
                EXPECT_TRUE(begin_stream(runtime, fake_now));
                // Cleared after begin_stream, so the turn is in flight but has no message id to
                // stream into, whatever begin_stream left there.
                runtime.streaming_message_id.reset();
            }
            // Overwrites the chat that was live before. A second call in one test therefore moves
            // p1 and a1 to the new record.
            auto live = manager->live();
            *live = std::move(runtime);
            return created->id;
        }

        // Blocks until the handler has finished, so a test can check its effects on the following
        // line.
        void dispatch(acp::AgentEvent event) { io.run(dispatch_live_event(manager, "p1", { "a1", std::move(event) })); }

        template<typename F>
        auto with_live(F&& read)
        {
            // The runtime may be touched only while this handle exists. The plain auto return type
            // copies the result, so no reference into the runtime outlives it.
            auto live = manager->live();
            return read(**live);
        }
    };

    TEST_F(SessionEventsNotices, UsageOnlyDuringATurn)
    {
        live_chat(false);
        Heard heard;
        acp::UsageSnapshot usage;
        usage.input_tokens = 7;
        dispatch(ev::Usage { usage });
        EXPECT_TRUE(heard.all().empty());

        // The recorder is still listening here, so the single name expected below also shows that
        // opening a second chat emits nothing.
        auto const id = live_chat(true);
        dispatch(ev::Usage { usage });
        ASSERT_EQ(heard.names(), std::vector<std::string> { "session://usage" });
        EXPECT_EQ(heard.all()[0].second["sessionId"], id);
        EXPECT_EQ(heard.all()[0].second["inputTokens"], 7);
        EXPECT_TRUE(load_session_messages(id).empty());
    }

    TEST_F(SessionEventsNotices, CompactionIsStoredAndAnnouncedDuringATurn)
    {
        test::LogCapture log;
        auto const idle = live_chat(false);
        Heard heard;
        acp::CompactionSnapshot const compaction { "auto", 120000, 30000, "kept the plan", std::nullopt };
        dispatch(ev::ContextCompact { compaction });
        EXPECT_TRUE(heard.all().empty());
        EXPECT_TRUE(load_session_messages(idle).empty());
        EXPECT_FALSE(log.matching("acp context_compact dropped: no prompt in flight (replay)").empty());

        auto const id = live_chat(true);
        dispatch(ev::ContextCompact { compaction });
        ASSERT_EQ(heard.names(), std::vector<std::string> { "session://context_compact" });
        auto const payload = heard.all()[0].second;
        auto const messages = load_session_messages(id);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].id, payload["messageId"].get<std::string>());
        // The stored text is a header built from the snapshot, with marker, trigger and token
        // counts 120000 and 30000, followed by the summary on a line of its own.
        EXPECT_EQ(messages[0].content, "context_compact|auto|tokens:120000->30000\nkept the plan");
        EXPECT_EQ(messages[0].marker, "context_compact");
        EXPECT_EQ(messages[0].role, "tool");
        EXPECT_EQ(payload["content"], messages[0].content);
        EXPECT_EQ(payload["tokensBefore"], 120000);
    }

    // With no prompt in flight an exhausted retry is shown, logged and counted, but it neither
    // changes the state nor stores an error message.
    TEST_F(SessionEventsNotices, RetryWithoutAHostTurnIsOnlyReported)
    {
        test::LogCapture log;
        auto const id = live_chat(false);
        Heard heard;
        dispatch(ev::Retry { "connection refused", "exhausted", 7, 0 });
        ASSERT_EQ(heard.names(), std::vector<std::string> { "session://retry" });
        // The budget of 0 in the event is reported as maxRetries 1. The outer parentheses keep the
        // commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(heard.all()[0].second,
            (nlohmann::json { { "attempt", 7 }, { "maxRetries", 1 }, { "reason", "connection refused" },
                { "status", "exhausted" }, { "aborting", false } }));
        EXPECT_FALSE(log.matching("acp retry_state ignored: no host turn (fsm=Ready pif=false attempt=7)").empty());
        EXPECT_EQ(with_live([](SessionRuntime& r) { return std::pair(r.state, r.retry_attempt); }),
            std::pair(SessionState::ready, 7u));
        EXPECT_TRUE(load_session_messages(id).empty());
    }

    TEST_F(SessionEventsNotices, GiveUpEndsTheTurnOnceAndCancelsThePrompt)
    {
        acp::test::PipeAgent agent(io);
        auto const id = live_chat(true, agent.client);
        // The waiter stands in for the code awaiting the prompt's result, and the sender goes into
        // the client's pending table as request 5, so the give-up has a request to fail.
        auto [sender, waiter] = acp::make_reply(io.executor());
        {
            // The inner block releases the mutex before the dispatches, which need the same table
            // to fail the request.
            std::lock_guard lock(agent.client->pending_mutex());
            agent.client->pending().emplace(5, acp::PendingRequest { "session/prompt", "a1", std::move(sender) });
        }
        Heard heard;
        // Attempt 3 of 3 uses up the budget, so this event already ends the turn although its
        // status is still "retrying". The gave_up event after it finds the turn over and yields
        // only the fourth event, with aborting false.
        dispatch(ev::Retry { "  ", "retrying", 3, 3 });
        dispatch(ev::Retry { "dns error", "gave_up", 4, 3 });

        auto const all = heard.all();
        ASSERT_EQ(heard.names(),
            (std::vector<std::string> {
                "session://retry", "session://turn_error", "session://state", "session://retry" }));
        EXPECT_TRUE(all[0].second["aborting"]);
        EXPECT_EQ(all[1].second["code"], "NETWORK_PROVIDER");
        EXPECT_EQ(all[2].second["state"], "disconnected");
        // The reason was only blanks, so the message is made from the numbers alone: 3 attempts,
        // budget 3.
        EXPECT_EQ(all[2].second["lastError"]["message"], "Provider request failed after 3 attempts (budget 3)");
        EXPECT_FALSE(all[3].second["aborting"]);

        auto const cancel = agent.read_message();
        ASSERT_TRUE(cancel);
        EXPECT_EQ((*cancel)["method"], "session/cancel");
        EXPECT_EQ((*cancel)["params"]["sessionId"], "a1");
        EXPECT_FALSE(agent.read_line(100ms)); // the second give-up sends nothing

        auto const reply = io.run(waiter.wait());
        // Two layers are checked: a reply must have arrived at all, and that reply must hold an
        // error instead of a result.
        ASSERT_TRUE(reply && !reply->has_value());
        EXPECT_EQ(reply->error().message, "provider retries exhausted (host cap 15)");

        auto const messages = load_session_messages(id);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].is_error);

        // The agent's own error that follows adds no second message.
        dispatch(ev::AgentError { SessionError { SessionErrorCode::network_provider, "boom" } });
        EXPECT_EQ(load_session_messages(id).size(), 1u);
    }

    // These four events are passed on although no turn is running. Runs of blanks in a stderr line
    // shrink to one, and a bearer token is replaced before the line is emitted.
    TEST_F(SessionEventsNotices, HooksGoalsAndStandardError)
    {
        test::LogCapture log;
        Heard heard;
        auto const id = live_chat(false);
        dispatch(ev::StderrLine { "warning:  slow disk" });
        dispatch(ev::StderrLine { "auth: Bearer-sk-0123456789abcdefghij rejected" });
        dispatch(ev::Hook { "post", "PostToolUse", "ok", std::nullopt, nullptr, std::nullopt });
        dispatch(ev::Goal { {} });
        ASSERT_EQ(heard.names(),
            (std::vector<std::string> { "session://stderr", "session://stderr", "session://hook", "session://goal" }));
        auto const all = heard.all();
        EXPECT_EQ(all[0].second, (nlohmann::json { { "line", "warning: slow disk" } }));
        EXPECT_EQ(all[1].second, (nlohmann::json { { "line", "auth: [REDACTED] rejected" } }));
        EXPECT_EQ(all[2].second["sessionId"], id);
        EXPECT_TRUE(all[2].second["ok"].is_null());
        EXPECT_EQ(all[3].second["sessionId"], id);
        EXPECT_FALSE(log.matching("warning: slow disk").empty());
        // The log is checked as well as the event, because the token must not reach either of
        // them.
        EXPECT_TRUE(log.matching("0123456789abcdefghij").empty());
    }

} // namespace
} // namespace pelmor
