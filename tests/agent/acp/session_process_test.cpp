/*
 * Checks three read-only views of chat sessions: the idle state view as JSON, the description of
 * the process behind one chat, and the context needed to interject into a running turn. Session
 * records are filled in by hand instead of by driving a conversation, so each expected value
 * traces back to an assignment in the same test. The IoThread comes first in every test because
 * the manager or agent is built on it, and reverse destruction order makes it outlive them.
 */
#include "session_manager/interjection.hpp"

#include "session_manager/manager.hpp"
#include "support/acp_harness.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor::acp::test {
namespace {

    using nlohmann::json;

    // Sets just the id, process id and backend. The other fields keep their defaults, and the
    // chat-b expectations rely on that: Idle, no client, no cwd.
    SessionRuntime runtime_of(std::string id)
    {
        SessionRuntime runtime;
        runtime.session_id = std::move(id);
        runtime.process_id = "proc-1";
        runtime.backend = std::string(backend_stdio);
        return runtime;
    }

    TEST(AcpClientSessionProcess, IdleStateViewFollowsTheMockSwitch)
    {
        IoThread io;
        SessionManager manager(io.executor());
        // Only the first element names the pair type; the braced ones after it convert to it. Null
        // means the variable is unset, and the odd capitals in MoCk show that case is ignored.
        for (auto [switch_value, backend] : { std::pair<char const*, char const*> { nullptr, "pelmor_agent_stdio" },
                 { "MoCk", "mock_acp" }, { "stdio", "pelmor_agent_stdio" } }) {
            // One manager serves all three passes, so the backend has to follow the variable when
            // the view is taken, not when the manager was built.
            pelmor::test::ScopedEnv env(
                "PELMOR_GUI_ACP", switch_value ? std::optional<std::string>(switch_value) : std::nullopt);
            auto view = session_state_to_json(session_state_view(manager));
            // Comparing the whole object also catches a key that is added or dropped. The title is
            // an empty string where the other absent values are null.
            EXPECT_EQ(json(view),
                (json { { "sessionId", nullptr }, { "agentSessionId", nullptr }, { "state", "idle" },
                    { "lastError", nullptr }, { "streamingMessageId", nullptr }, { "backend", backend },
                    { "modelId", nullptr }, { "projectPath", nullptr }, { "title", "" } }))
                << (switch_value ? switch_value : "(unset)");
        }
    }

    TEST(AcpClientSessionProcess, DescribesTheSlotThatHoldsTheChat)
    {
        IoThread io;
        SessionManager manager(io.executor());
        // The /tmp/work given here is the cwd expected later for both the live and the parked
        // session, which share this one client.
        PipeAgent agent(io, AcpClientSetup { "pelmor", "/tmp/work", std::nullopt, false, false });

        auto live = runtime_of("chat-a");
        live.state = SessionState::streaming;
        live.prompt_in_flight = true;
        live.tools_this_turn = 3;
        live.open_tool_ids = { "t1", "t2" };
        live.streaming_message_id = "m1";
        live.client = agent.client;
        live.meta.agent_session_id = "agent-a";
        *manager.live() = live;
        auto shadow = runtime_of("chat-a"); // the same chat mid-move into the background
        // This state differs from the live one on purpose: chat-a now sits in two slots, and the
        // answers "live" and "Streaming" below prove that the live slot wins over the background
        // one.
        shadow.state = SessionState::ready;
        manager.background()->emplace("chat-a", shadow);
        manager.background()->emplace("chat-b", runtime_of("chat-b"));

        // No state, turn counters or in-flight flag are set on a parked session, yet its
        // description still has those keys: Ready, 0, 0 and false.
        ParkedSession parked;
        parked.process_id = "proc-9";
        parked.session_id = "chat-c";
        parked.backend = std::string(backend_stdio);
        parked.model_id = "m-large";
        parked.permission_policy = PermissionPolicy::accept_edits;
        parked.meta.agent_session_id = "agent-c";
        parked.needs_history_bootstrap = true;
        parked.client = agent.client;
        manager.parked()->emplace("chat-c", parked);

        auto a = describe_session_process(manager, "chat-a");
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)["slot"], "live");
        EXPECT_EQ((*a)["state"], "Streaming");
        EXPECT_EQ((*a)["agentAlive"], true);
        EXPECT_EQ((*a)["cwd"], "/tmp/work");
        EXPECT_EQ((*a)["toolsThisTurn"], 3);
        // Counted from the two open ids, independently of the turn's own counter, which is 3.
        EXPECT_EQ((*a)["openToolCount"], 2);
        EXPECT_EQ((*a)["promptInFlight"], true);
        EXPECT_EQ((*a)["streamingMessageId"], "m1");
        EXPECT_EQ((*a)["agentSessionId"], "agent-a");

        auto b = describe_session_process(manager, "chat-b");
        ASSERT_TRUE(b);
        EXPECT_EQ((*b)["slot"], "background");
        EXPECT_EQ((*b)["state"], "Idle");
        EXPECT_EQ((*b)["agentAlive"], false); // no connection
        // The folder comes from the client, so a session without one reports null.
        EXPECT_EQ((*b)["cwd"], nullptr);
        EXPECT_EQ((*b)["processId"], "proc-1");

        auto c = describe_session_process(manager, "chat-c");
        ASSERT_TRUE(c);
        EXPECT_EQ(json(*c),
            (json { { "slot", "parked" }, { "state", "Ready" }, { "backend", "pelmor_agent_stdio" },
                { "modelId", "m-large" }, { "effort", nullptr }, { "mode", nullptr },
                { "permissionPolicy", "accept_edits" }, { "projectPath", nullptr }, { "agentSessionId", "agent-c" },
                { "processId", "proc-9" }, { "agentAlive", true }, { "cwd", "/tmp/work" },
                { "streamingMessageId", nullptr }, { "toolsThisTurn", 0 }, { "openToolCount", 0 },
                { "promptInFlight", false }, { "needsHistoryBootstrap", true }, { "lastError", nullptr } }));

        EXPECT_FALSE(describe_session_process(manager, "CHAT-A")); // ids match byte for byte
        EXPECT_FALSE(describe_session_process(manager, "chat-z"));
    }

    // Two conditions are tested in order: a turn must be running, by state or by the in-flight
    // flag, and then it must have an id. The first row fails although it has turn-1; the next two
    // get past the first check, one by the flag and one by the state, and fail for want of an id.
    TEST(AcpClientSessionProcess, InterjectionContextByTable)
    {
        IoThread io;
        PipeAgent agent(io);
        struct Case {
            char const* name;
            SessionState state;
            bool prompt_in_flight;
            std::optional<std::string> turn_id;
            char const* error; // nullptr: a context comes back
        };
        Case const cases[] = {
            { "ready, nothing in flight", SessionState::ready, false, "turn-1",
                "interjection requires a streaming turn" },
            { "in flight, turn gone", SessionState::ready, true, std::nullopt, "interjection requires an active turn" },
            { "streaming, turn gone", SessionState::streaming, false, std::nullopt,
                "interjection requires an active turn" },
            { "streaming", SessionState::streaming, false, "turn-1", nullptr },
            { "awaiting permission, in flight", SessionState::awaiting_permission, true, "turn-1", nullptr },
        };
        for (auto const& c : cases) {
            auto runtime = runtime_of("chat-a");
            runtime.state = c.state;
            runtime.prompt_in_flight = c.prompt_in_flight;
            runtime.turn_id = c.turn_id;
            auto context = pelmor::interjection_context(runtime);
            if (c.error) {
                // Must stop the test here, since error() may only be read when there is no value.
                ASSERT_FALSE(context) << c.name;
                EXPECT_EQ(context.error().message, c.error) << c.name;
                continue;
            }
            ASSERT_TRUE(context) << c.name;
            EXPECT_EQ(context->session_id, "chat-a");
            EXPECT_EQ(context->turn_id, "turn-1");
            EXPECT_EQ(context->backend, "pelmor_agent_stdio");
            // A missing agent session id or client is no error: the context comes back with them
            // empty, so its user has to check.
            EXPECT_FALSE(context->agent_session_id);
            EXPECT_FALSE(context->client);
        }

        // The table leaves both optional parts unset, so this last case fills them and checks that
        // they are carried over.
        auto runtime = runtime_of("chat-a");
        runtime.state = SessionState::streaming;
        runtime.turn_id = "turn-2";
        runtime.meta.agent_session_id = "agent-a";
        runtime.client = agent.client;
        auto context = pelmor::interjection_context(runtime);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->agent_session_id, "agent-a");
        EXPECT_EQ(context->client, agent.client); // shared, not copied
    }

} // namespace
} // namespace pelmor::acp::test
