#include "session_manager/unclaimed_requests.hpp"

#include "agent/acp/requests.hpp"
#include "session_events/dispatch.hpp"
#include "session_events/dispatch_fixture.hpp"
#include "session_manager/connect.hpp"
#include "session_manager/control.hpp"
#include "session_manager/stream.hpp"

#include <gtest/gtest.h>

// The agent's requests that wait for the user, through the whole road: the agent's line, the
// connection's reader, the event pump, the dispatcher and the session manager. Each request
// ends: shown and answered, cancelled by Stop, or answered "cancelled" at once when no chat
// takes it up; none is left to pause the prompt's idle clock.
namespace pelmor {
namespace {

    using nlohmann::json;
    using test::Emitted;
    using test::eventually;

    class SessionEventsUserRequests : public test::SessionEventsDispatch {
    protected:
        acp::test::PipeAgent agent { io };

        void SetUp() override
        {
            SessionEventsDispatch::SetUp();
            install_live_event_dispatcher();
            manager->spawn("event pump", run_event_pump(manager, "p1", std::move(agent.events)));
        }

        void TearDown() override
        {
            // The pump ends once the connection's reader and every holder of the client are gone.
            agent.close_output();
            {
                auto live = manager->live();
                live->reset();
            }
            agent.client.reset();
            EXPECT_TRUE(eventually([] { return running_event_pumps() == 0; }));
            set_agent_event_dispatcher({});
        }

        // A live chat on process p1 whose turn has begun, asking the user for every tool.
        std::string live_chat()
        {
            auto id = live_turn("p1", "a1");
            with_live([&](SessionRuntime& r) {
                r.client = agent.client;
                r.permission_policy = PermissionPolicy::ask;
                return 0;
            });
            return id;
        }

        void permission_request(json const& id)
        {
            agent.write_line({ { "jsonrpc", "2.0" }, { "id", id }, { "method", "session/request_permission" },
                { "params",
                    { { "sessionId", "a1" },
                        { "toolCall", { { "toolCallId", "t1" }, { "title", "Run make" }, { "kind", "execute" } } },
                        { "options",
                            { { { "optionId", "ok" }, { "name", "Allow" }, { "kind", "allow_once" } },
                                { { "optionId", "no" }, { "name", "Reject" }, { "kind", "reject_once" } } } } } } });
        }
    };

    // On a process that no chat is bound to, every request is answered "cancelled" under the
    // agent's own id.
    TEST_F(SessionEventsUserRequests, RequestsNoChatTakesUpAreAnsweredCancelled)
    {
        struct Case {
            json request;
            char const* reply;
        };
        Case const cases[] = {
            { { { "jsonrpc", "2.0" }, { "id", "perm-1" }, { "method", "session/request_permission" },
                  { "params", { { "sessionId", "a9" }, { "toolCall", { { "toolCallId", "t" } } } } } },
                R"({"id":"perm-1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})" },
            { { { "jsonrpc", "2.0" }, { "id", 5 }, { "method", "_yrva.dev/exit_plan_mode" },
                  { "params", { { "planContent", "do it" } } } },
                R"({"id":5,"jsonrpc":"2.0","result":{"outcome":"cancelled"}})" },
            { { { "jsonrpc", "2.0" }, { "id", "q-1" }, { "method", "_yrva.dev/ask_user_question" },
                  { "params", { { "questions", { { { "question", "Which?" } } } } } } },
                R"({"id":"q-1","jsonrpc":"2.0","result":{"outcome":"cancelled"}})" },
        };
        for (auto const& c : cases) {
            agent.write_line(c.request);
            auto reply = agent.read_line();
            ASSERT_TRUE(reply) << c.request;
            EXPECT_EQ(*reply, c.reply);
        }
        EXPECT_FALSE(agent.client->waiting_for_user());
    }

    // A request with a text id is shown like any other, under a number the page can send back;
    // the user's answer reaches the agent under the agent's id and the turn goes on.
    TEST_F(SessionEventsUserRequests, TextIdPermissionIsShownAndAnswered)
    {
        Emitted emitted;
        auto const sid = live_chat();
        permission_request("perm-7");
        ASSERT_TRUE(eventually([&] { return !emitted.named("session://permission").empty(); }));
        auto const shown = emitted.named("session://permission").at(0);
        ASSERT_TRUE(shown["rpcId"].is_number_unsigned()) << shown;
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::awaiting_permission);
        EXPECT_TRUE(agent.client->waiting_for_user());

        PermissionAnswer answer;
        answer.session_id = sid;
        answer.request_id = shown["rpcId"].get<std::uint64_t>();
        answer.decision = "allow_once";
        auto resolved = io.run(resolve_permission(manager, answer));
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(*agent.read_line(),
            R"({"id":"perm-7","jsonrpc":"2.0","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})");
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::streaming);
        EXPECT_FALSE(agent.client->waiting_for_user());
    }

    // Stop answers the open permission "cancelled" (then cancels the turn), withdraws it from
    // the page and leaves nothing open on the connection.
    TEST_F(SessionEventsUserRequests, StopCancelsTheOpenPermission)
    {
        Emitted emitted;
        auto const sid = live_chat();
        permission_request("perm-8");
        ASSERT_TRUE(eventually([&] { return !emitted.named("session://permission").empty(); }));
        auto const rpc_id = emitted.named("session://permission").at(0)["rpcId"];
        ASSERT_TRUE(agent.client->waiting_for_user());

        auto stopped = io.run(stop_turn(manager, sid));
        ASSERT_TRUE(stopped) << stopped.error().message;
        EXPECT_EQ(
            *agent.read_line(), R"({"id":"perm-8","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
        auto cancel = agent.read_message();
        ASSERT_TRUE(cancel);
        EXPECT_EQ((*cancel)["method"], "session/cancel");
        EXPECT_FALSE(agent.client->waiting_for_user());
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::ready);
        EXPECT_FALSE(with_live([](SessionRuntime& r) { return r.pending_permission_rpc_id; }));
        auto const withdrawn = emitted.named("session://permissions_invalidated");
        ASSERT_EQ(withdrawn.size(), 1u);
        EXPECT_EQ(withdrawn[0]["reason"], "user_stop");
        json entry = json::object();
        entry["sessionId"] = sid;
        entry["permissionRpcId"] = rpc_id;
        entry["planRpcId"] = nullptr;
        entry["askUserRpcId"] = nullptr;
        EXPECT_EQ(withdrawn[0]["sessions"], json::array({ entry }));
    }

} // namespace
} // namespace pelmor
