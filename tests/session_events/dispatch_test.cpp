#include "session_events/dispatch.hpp"

#include "events.hpp"
#include "session_events/turn_state.hpp"
#include "session_manager/stream.hpp"
#include "store/messages.hpp"
#include "support/acp_harness.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace pelmor {
namespace {

    using namespace std::chrono_literals;
    namespace ev = acp::event;

    // Every event emitted while it lives, in order.
    class Emitted {
    public:
        Emitted()
            : m_subscription(subscribe_events([this](std::string_view name, nlohmann::json const& payload) {
                std::lock_guard lock(m_mutex);
                m_events.emplace_back(std::string(name), payload);
            }))
        {
        }
        std::vector<std::pair<std::string, nlohmann::json>> all()
        {
            std::lock_guard lock(m_mutex);
            return m_events;
        }
        std::vector<std::string> names()
        {
            std::vector<std::string> out;
            for (auto const& [name, payload] : all())
                out.push_back(name);
            return out;
        }
        std::vector<nlohmann::json> named(std::string_view wanted)
        {
            std::vector<nlohmann::json> out;
            for (auto const& [name, payload] : all())
                if (name == wanted)
                    out.push_back(payload);
            return out;
        }
        void clear()
        {
            std::lock_guard lock(m_mutex);
            m_events.clear();
        }

    private:
        std::mutex m_mutex;
        std::vector<std::pair<std::string, nlohmann::json>> m_events;
        EventSubscription m_subscription;
    };

    // A manager on its own loop, a fake clock and an application home of its own.
    class SessionEventsDispatch : public ::testing::Test {
    protected:
        test::TempDir home;
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", home.path().string() };
        acp::test::IoThread io;
        ManagerHandle manager = std::make_shared<SessionManager>(io.executor());
        Instant fake_now = Instant {} + 1000s;

        void SetUp() override
        {
            manager->clock = [this] { return fake_now; };
        }

        std::string new_chat()
        {
            auto created = create_session_record(std::nullopt, "Chat", false);
            EXPECT_TRUE(created) << created.error().message;
            return created->id;
        }

        static SessionRuntime runtime_on(std::string const& id, std::string process_id,
            std::optional<std::string> agent_session_id, SessionState state = SessionState::ready)
        {
            auto runtime = make_runtime(id, {});
            runtime.meta.id = id;
            runtime.process_id = std::move(process_id);
            runtime.meta.agent_session_id = std::move(agent_session_id);
            runtime.state = state;
            return runtime;
        }

        // A live chat with a turn just begun.
        std::string live_turn(std::string process_id = "p1", std::optional<std::string> agent_sid = "a1")
        {
            auto id = new_chat();
            auto runtime = runtime_on(id, std::move(process_id), std::move(agent_sid));
            EXPECT_TRUE(begin_stream(runtime, fake_now));
            runtime.streaming_message_id.reset();
            std::lock_guard lock(manager->live_mutex);
            manager->live = std::move(runtime);
            return id;
        }

        void dispatch(std::string process_id, std::optional<std::string> agent_sid, acp::AgentEvent event)
        {
            io.run(dispatch_live_event(manager, std::move(process_id), { std::move(agent_sid), std::move(event) }));
        }

        template<typename F>
        auto with_live(F&& read)
        {
            std::lock_guard lock(manager->live_mutex);
            return read(*manager->live);
        }
    };

    // ---- routing

    struct RouteCase {
        std::string_view name;
        std::optional<std::string> live_process;
        std::optional<std::string> live_agent_sid;
        // Background chats: id, process, agent session, prompt in flight.
        std::vector<std::tuple<std::string, std::string, std::optional<std::string>, bool>> background;
        std::optional<std::string> event_agent_sid;
        ApplyTarget expected;
    };

    using K = ApplyTarget::Kind;

    std::vector<RouteCase> const route_cases = {
        { "live_by_agent_session", "p1", "a1", {}, "a1", { K::live, "" } },
        { "live_unknown_agent_session_dropped", "p1", std::nullopt, {}, "a1", { K::nowhere, "" } },
        { "live_other_process_dropped", "p2", "a1", {}, "a1", { K::nowhere, "" } },
        { "background_by_agent_session", "p1", "a1", { { "b", "p1", "a2", false } }, "a2", { K::background, "b" } },
        { "no_session_live_on_process", "p1", "a1", { { "b", "p1", "a2", false } }, std::nullopt, { K::live, "" } },
        { "no_session_busy_background_wins", "p1", "a1", { { "b", "p1", "a2", true } }, std::nullopt,
            { K::background, "b" } },
        { "no_session_two_busy_ambiguous", "p1", "a1", { { "b", "p1", "a2", true }, { "c", "p1", "a3", true } },
            std::nullopt, { K::nowhere, "" } },
        { "no_session_busy_background_other_process", "p1", "a1", { { "b", "p2", "a2", true } }, std::nullopt,
            { K::live, "" } },
        { "no_live_no_match", std::nullopt, std::nullopt, {}, std::nullopt, { K::nowhere, "" } },
    };

    class SessionEventsRoute : public ::testing::TestWithParam<RouteCase> { };

    TEST_P(SessionEventsRoute, MatchesTable)
    {
        auto const& c = GetParam();
        SessionManager manager(boost::asio::system_executor {});
        if (c.live_process) {
            auto runtime = make_runtime("live", {});
            runtime.process_id = *c.live_process;
            runtime.meta.agent_session_id = c.live_agent_sid;
            manager.live = std::move(runtime);
        }
        for (auto const& [id, process, agent_sid, busy] : c.background) {
            auto runtime = make_runtime(id, {});
            runtime.process_id = process;
            runtime.meta.agent_session_id = agent_sid;
            runtime.prompt_in_flight = busy;
            manager.background.emplace(id, std::move(runtime));
        }
        EXPECT_EQ(route_agent_event(manager, "p1", c.event_agent_sid), c.expected);
    }

    INSTANTIATE_TEST_SUITE_P(Cases, SessionEventsRoute, ::testing::ValuesIn(route_cases),
        [](auto const& info) { return std::string(info.param.name); });

    TEST(SessionEventsKindName, OneNamePerKind)
    {
        EXPECT_EQ(event_kind_name(ev::SessionInfo {}), "state");
        EXPECT_EQ(event_kind_name(ev::TaskFinished {}), "tool_open_released");
        EXPECT_EQ(event_kind_name(ev::Retry {}), "retry_state");
        EXPECT_EQ(event_kind_name(ev::AgentError {}), "error");
        EXPECT_EQ(event_kind_name(ev::Goal {}), "goal_updated");
        EXPECT_EQ(event_kind_name(ev::AgentExited {}), "process_exited");
    }

    TEST_F(SessionEventsDispatch, DropNoTargetIsLoggedAndChangesNothing)
    {
        test::LogCapture log;
        Emitted emitted;
        auto id = live_turn("p1", std::nullopt);
        dispatch("p1", "a9", ev::TextChunk { "hello", std::nullopt, false, false });
        EXPECT_TRUE(emitted.all().empty());
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.assistant_text; }), "");
        EXPECT_FALSE(log.matching("acp event dropped: no apply target process=p1 agent_sid=a9 ev=stream").empty());
        EXPECT_TRUE(load_session_messages(id).empty());
    }

    // ---- turn life cycle

    TEST_F(SessionEventsDispatch, StateUpdatesLiveChatAndEmits)
    {
        Emitted emitted;
        live_turn("p1", std::nullopt);
        dispatch("p1", std::nullopt, ev::SessionInfo { "pelmor_agent_stdio", "a7", "model-x" });
        auto states = emitted.named("session://state");
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0]["agentSessionId"], "a7");
        EXPECT_EQ(states[0]["modelId"], "model-x");
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.meta.agent_session_id; }), "a7");
    }

    TEST_F(SessionEventsDispatch, PromptCompleteDeferredThenAuthoritative)
    {
        test::LogCapture log;
        Emitted emitted;
        auto id = live_turn();
        dispatch("p1", "a1", ev::TextChunk { "answer", "m1", false, false });
        dispatch("p1", "a1", ev::ToolCall { "t1", "Read", "read", "in_progress", nlohmann::json::object() });
        dispatch("p1", "a1", ev::PromptComplete { "end_turn", false });
        EXPECT_FALSE(
            log.matching("acp prompt_complete deferred stop=end_turn tools=1 perm=false plan=false ask=false").empty());
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::streaming);
        dispatch("p1", "a1", ev::PromptComplete { "end_turn", true });
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::ready);
        EXPECT_FALSE(with_live([](SessionRuntime& r) { return r.prompt_in_flight; }));
        auto stored = load_session_messages(id);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].id, "m1");
        EXPECT_EQ(stored[0].content, "answer");
        EXPECT_EQ(emitted.named("session://state").back()["state"], "ready");
    }

    TEST_F(SessionEventsDispatch, ErrorStoresMessageAndDisconnects)
    {
        Emitted emitted;
        auto id = live_turn();
        dispatch("p1", "a1", ev::AgentError { SessionError { SessionErrorCode::auth_failed, "bad key" } });
        auto stored = load_session_messages(id);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_TRUE(stored[0].is_error);
        EXPECT_EQ(stored[0].content, "**AUTH_FAILED**\n\nbad key");
        EXPECT_EQ(emitted.names(), (std::vector<std::string> { "session://turn_error", "session://state" }));
        auto state = emitted.named("session://state")[0];
        EXPECT_EQ(state["state"], "disconnected");
        EXPECT_EQ(state["lastError"]["code"], "AUTH_FAILED");
    }

    TEST_F(SessionEventsDispatch, ErrorAfterRetryGiveUpAddsNoSecondMessage)
    {
        auto id = live_turn();
        with_live([](SessionRuntime& r) {
            r.retry_exhausted = true;
            return 0;
        });
        dispatch("p1", "a1", ev::AgentError { SessionError { SessionErrorCode::network_provider, "gone" } });
        EXPECT_TRUE(load_session_messages(id).empty());
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::disconnected);
        EXPECT_FALSE(with_live([](SessionRuntime& r) { return r.prompt_in_flight; }));
    }

    struct ExitCase {
        std::string_view name;
        SessionState state;
        bool turn_running;
        std::optional<SessionError> earlier_error;
        bool marker_expected;
        SessionState state_after;
        std::optional<SessionErrorCode> error_after;
    };

    class SessionEventsLiveExit : public SessionEventsDispatch, public ::testing::WithParamInterface<ExitCase> { };

    TEST_P(SessionEventsLiveExit, MatchesTable)
    {
        auto const& c = GetParam();
        Emitted emitted;
        auto id = new_chat();
        auto runtime = runtime_on(id, "p1", "a1", SessionState::ready);
        if (c.turn_running) {
            ASSERT_TRUE(begin_stream(runtime, fake_now));
            runtime.assistant_text = "partial";
        }
        runtime.state = c.state;
        runtime.last_error = c.earlier_error;
        {
            std::lock_guard lock(manager->live_mutex);
            manager->live = std::move(runtime);
        }
        dispatch("p1", std::nullopt, ev::AgentExited {});
        auto stored = load_session_messages(id);
        auto markers = emitted.named("session://turn_marker");
        if (c.marker_expected) {
            ASSERT_EQ(stored.size(), 2u);
            EXPECT_EQ(stored[0].content, "partial");
            EXPECT_EQ(stored[1].content, "turn_cancelled|agent_exit");
            EXPECT_EQ(stored[1].marker, "turn_cancelled");
            EXPECT_TRUE(stored[1].is_error);
            ASSERT_EQ(markers.size(), 1u);
            EXPECT_EQ(markers[0]["messageId"], stored[1].id);
            EXPECT_EQ(markers[0]["reason"], "agent_exit");
        } else {
            EXPECT_TRUE(stored.empty());
            EXPECT_TRUE(markers.empty());
        }
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), c.state_after);
        auto error = with_live([](SessionRuntime& r) { return r.last_error; });
        if (c.error_after) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, *c.error_after);
        } else {
            EXPECT_FALSE(error);
        }
        EXPECT_FALSE(with_live([](SessionRuntime& r) { return r.prompt_in_flight || r.client != nullptr; }));
        EXPECT_EQ(emitted.names().back(), "session://state");
    }

    SessionError const earlier { SessionErrorCode::auth_failed, "earlier" };
    std::vector<ExitCase> const exit_cases = {
        { "idle_nothing", SessionState::idle, false, std::nullopt, false, SessionState::idle, std::nullopt },
        { "ready_disconnects", SessionState::ready, false, std::nullopt, false, SessionState::disconnected,
            SessionErrorCode::agent_crashed },
        { "streaming_marker", SessionState::streaming, true, std::nullopt, true, SessionState::disconnected,
            SessionErrorCode::agent_crashed },
        { "earlier_error_kept", SessionState::streaming, true, earlier, true, SessionState::disconnected,
            SessionErrorCode::auth_failed },
    };

    INSTANTIATE_TEST_SUITE_P(Cases, SessionEventsLiveExit, ::testing::ValuesIn(exit_cases),
        [](auto const& info) { return std::string(info.param.name); });

    TEST_F(SessionEventsDispatch, ExitInvalidatesOpenRequestsAndParked)
    {
        Emitted emitted;
        auto id = live_turn();
        with_live([](SessionRuntime& r) {
            r.pending_ask_user_rpc_id = 7;
            return 0;
        });
        {
            std::lock_guard lock(manager->parked_mutex);
            auto parked = park_runtime(runtime_on("parked", "p1", "a5"));
            manager->parked.emplace("parked", std::move(parked));
        }
        dispatch("p1", std::nullopt, ev::AgentExited {});
        auto invalidated = emitted.named("session://permissions_invalidated");
        ASSERT_EQ(invalidated.size(), 1u);
        EXPECT_EQ(invalidated[0]["reason"], "agent_exit");
        EXPECT_EQ(invalidated[0]["sessions"][0]["sessionId"], id);
        EXPECT_EQ(invalidated[0]["sessions"][0]["askUserRpcId"], 7);
        EXPECT_TRUE(manager->parked.empty());
        EXPECT_FALSE(with_live([](SessionRuntime& r) { return r.pending_ask_user_rpc_id.has_value(); }));
    }

    TEST(SessionEventsTurnState, TakeOutstandingRequestsOnce)
    {
        SessionRuntime runtime;
        runtime.session_id = "s";
        EXPECT_FALSE(take_outstanding_requests(runtime));
        runtime.pending_ask_user_rpc_id = 3;
        auto first = take_outstanding_requests(runtime);
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)["askUserRpcId"], 3);
        EXPECT_TRUE((*first)["permissionRpcId"].is_null());
        EXPECT_FALSE(take_outstanding_requests(runtime));
    }

} // namespace
} // namespace pelmor
