/*
 * Checks how requests from the agent that need a decision are handled: permissions, plans and
 * questions. A permission request is either answered at once, by policy or by an already allowed
 * scope, or shown to the user with its rpc id kept in the runtime. Plans and questions that carry
 * an rpc id are shown even when no turn is running, while a plan update without one is dropped
 * when idle. SessionEventsRequests adds a pipe agent to the shared dispatch fixture, so the
 * permission tests can read the client's answer from the other end.
 */
#include "session_events/handlers.hpp"

#include "store/tool_ledger.hpp"
#include "core/event_table.hpp"
#include "store/plan_chrome.hpp"
#include "session_events/dispatch_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    namespace ev = acp::event;
    using test::Emitted;
    using test::SessionEventsDispatch;

    // The option ids differ from their kinds on purpose of the checks: an answer has to be looked
    // up by kind but sent as the optionId, so allow_once must come back as "yes-once".
    nlohmann::json const agent_options = nlohmann::json::parse(R"([
        {"optionId":"yes-once","name":"Allow","kind":"allow_once"},
        {"optionId":"yes-always","name":"Always","kind":"allow_always"},
        {"optionId":"no-once","name":"Reject","kind":"reject_once"}])");

    // Tool "shell" with title "Run make" gives the scope key "shell:Run", which the allowed-scope
    // test relies on. The tool_call argument must be valid JSON, since parse throws otherwise.
    ev::Permission permission_request(std::uint64_t rpc_id, std::string tool_call = R"({"toolCallId":"t1"})")
    {
        acp::PermissionRequest request;
        request.rpc_id = rpc_id;
        request.tool_call_id = "t1";
        request.tool_name = "shell";
        request.title = "Run make";
        request.options = agent_options;
        request.params = { { "toolCall", nlohmann::json::parse(tool_call) }, { "options", agent_options } };
        return { request };
    }

    // Returns the ledger's non-empty lines in file order. Each one is a separate JSON row, so the
    // number of lines is the number of audited decisions.
    std::vector<std::string> ledger_lines()
    {
        std::vector<std::string> lines;
        std::istringstream in(test::read_file(tool_ledger_path()));
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }

    class SessionEventsRequests : public SessionEventsDispatch {
    protected:
        // Built on the io object inherited from the base fixture, which is constructed before this
        // member.
        acp::test::PipeAgent agent { io };

        // Starts a turn and then swaps in the piped client and the policy under test. It must run
        // before the dispatch, because both are read when the request is handled.
        std::string live_turn_with(PermissionPolicy policy)
        {
            auto id = live_turn();
            with_live([&](SessionRuntime& r) {
                r.client = agent.client;
                r.permission_policy = policy;
                return 0;
            });
            return id;
        }

        // The option id the client answered request `rpc_id` with.
        std::optional<std::string> answered_option(std::uint64_t rpc_id)
        {
            // Takes the next message off the pipe. The result is nullopt when nothing came or the
            // id belongs to another request, and an empty string when the outcome names no option,
            // so neither case can pass for a real choice.
            auto reply = agent.read_message();
            if (!reply || (*reply)["id"] != rpc_id)
                return std::nullopt;
            return (*reply)["result"]["outcome"].value("optionId", "");
        }
    };

    TEST_F(SessionEventsRequests, AskPolicyShowsTheRequestWithAShortPreview)
    {
        Emitted emitted;
        auto id = live_turn_with(PermissionPolicy::ask);
        // The literal is left open after the command's first quote. The 3000 letters follow, and
        // the last piece closes the string and both objects.
        std::string const long_call = R"({"toolCallId":"t1","rawInput":{"command":")" + std::string(3000, 'a') + "\"}}";
        dispatch("p1", "a1", permission_request(7, long_call));
        EXPECT_EQ(emitted.names(), (std::vector<std::string> { "session://permission", "session://state" }));
        auto shown = emitted.named("session://permission").at(0);
        EXPECT_EQ(shown["rpcId"], 7);
        EXPECT_EQ(shown["sessionId"], id);
        EXPECT_EQ(shown["toolName"], "shell");
        // The command alone has 3000 characters, so the preview is cut to exactly 2000.
        EXPECT_EQ(shown["preview"].get<std::string>().size(), 2000u);
        EXPECT_EQ(shown["scopeKey"], "shell:Run");
        EXPECT_EQ(shown["options"], agent_options);
        EXPECT_EQ(emitted.named("session://state").at(0)["state"], "awaiting_permission");
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.pending_permission_rpc_id; }), 7u);
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.pending_permission_tool; }), "shell");
        // A nullopt result means that the payload fits the event table.
        for (auto const& [name, payload] : emitted.all())
            EXPECT_EQ(check_event_payload(name, payload), std::nullopt) << name;
        // Under the ask policy nothing may go to the agent until the user decides, so the pipe has
        // to stay silent for the 50 ms.
        EXPECT_FALSE(agent.read_line(std::chrono::milliseconds(50)));
    }

    // The answer goes out without involving the user: no permission event is emitted, the turn is
    // streaming afterwards, and the ledger gets one auto_deny row.
    TEST_F(SessionEventsRequests, DenyPolicyRejectsAtOnceAndAudits)
    {
        Emitted emitted;
        auto id = live_turn_with(PermissionPolicy::deny);
        dispatch("p1", "a1", permission_request(8));
        EXPECT_EQ(answered_option(8), "no-once");
        EXPECT_TRUE(emitted.named("session://permission").empty());
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::streaming);
        auto rows = ledger_lines();
        ASSERT_EQ(rows.size(), 1u);
        auto row = nlohmann::json::parse(rows[0]);
        EXPECT_EQ(row["event"], "permission");
        EXPECT_EQ(row["permission"], "auto_deny");
        EXPECT_EQ(row["sessionId"], id);
    }

    TEST_F(SessionEventsRequests, AllowedScopeAnswersAllowOnce)
    {
        Emitted emitted;
        live_turn_with(PermissionPolicy::ask);
        with_live([](SessionRuntime& r) {
            // This is the key the request's tool and title produce. It overrides the ask policy,
            // but only the one-time option is chosen although "yes-always" is on offer too.
            r.session_allowed_scopes.insert("shell:Run");
            return 0;
        });
        dispatch("p1", "a1", permission_request(9));
        EXPECT_EQ(answered_option(9), "yes-once");
        EXPECT_TRUE(emitted.named("session://permission").empty());
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::streaming);
        EXPECT_EQ(nlohmann::json::parse(ledger_lines().at(0))["permission"], "auto_allow");
    }

    // Having no prompt in flight is no ground for an automatic answer. The request is shown, its
    // id 10 is kept as pending, and the agent receives nothing.
    TEST_F(SessionEventsRequests, RequestDuringReplayIsClassifiedNotAllowed)
    {
        Emitted emitted;
        live_turn_with(PermissionPolicy::ask);
        with_live([](SessionRuntime& r) {
            r.prompt_in_flight = false;
            r.state = SessionState::ready;
            return 0;
        });
        dispatch("p1", "a1", permission_request(10));
        EXPECT_FALSE(agent.read_line(std::chrono::milliseconds(50)));
        ASSERT_EQ(emitted.named("session://permission").size(), 1u);
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.pending_permission_rpc_id; }), 10u);
    }

    // The deny policy picks an answer, but without a client there is nobody to send it to. The
    // state then remains awaiting_permission, whereas the same policy with a client ends in
    // streaming.
    TEST_F(SessionEventsRequests, AutomaticAnswerWithoutClientSendsNothing)
    {
        Emitted emitted;
        live_turn_with(PermissionPolicy::deny);
        with_live([](SessionRuntime& r) {
            r.client.reset();
            return 0;
        });
        dispatch("p1", "a1", permission_request(11));
        EXPECT_TRUE(emitted.all().empty());
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::awaiting_permission);
    }

    TEST_F(SessionEventsDispatch, PlanUpdateWhileIdleIsDropped)
    {
        test::LogCapture log;
        Emitted emitted;
        auto id = live_turn();
        with_live([](SessionRuntime& r) {
            r.prompt_in_flight = false;
            return 0;
        });
        // The first field is the rpc id. With neither an id nor a running turn the update is
        // dropped before it is emitted or saved, and the log line gives the reason.
        dispatch("p1", "a1", ev::Plan { std::nullopt, "plan", std::nullopt, nlohmann::json::array() });
        EXPECT_TRUE(emitted.all().empty());
        EXPECT_FALSE(load_plan_chrome(id));
        EXPECT_FALSE(log.matching("acp plan dropped: idle load-replay (no rpc, no pending gate)").empty());
    }

    TEST_F(SessionEventsDispatch, PlanUpdateDuringTurnWaits)
    {
        Emitted emitted;
        auto id = live_turn();
        // The explicit array call keeps the outer list an array, and the inner list of key and
        // value pairs becomes its single object.
        nlohmann::json entries = nlohmann::json::array({ { { "content", "step" }, { "status", "pending" } } });
        dispatch("p1", "a1", ev::Plan { std::nullopt, "# Plan", "tc", entries });
        auto plans = emitted.named("session://plan");
        ASSERT_EQ(plans.size(), 1u);
        // Without an rpc id there is nothing to approve yet, so rpcId is null and waiting is true.
        // The same waiting flag and body are saved as the chat's plan chrome.
        EXPECT_EQ(plans[0],
            (nlohmann::json { { "sessionId", id }, { "entries", entries }, { "body", "# Plan" }, { "rpcId", nullptr },
                { "toolCallId", "tc" }, { "waiting", true } }));
        auto chrome = load_plan_chrome(id);
        ASSERT_TRUE(chrome);
        EXPECT_TRUE(chrome->waiting);
        EXPECT_EQ(chrome->body, "# Plan");
    }

    // An rpc id means the agent is blocked on an answer, so the plan is shown without a turn.
    // Waiting is false here, and the id 12 is kept for the later reply.
    TEST_F(SessionEventsDispatch, PlanApprovalIsShownEvenWithoutATurn)
    {
        Emitted emitted;
        live_turn();
        with_live([](SessionRuntime& r) {
            r.prompt_in_flight = false;
            return 0;
        });
        dispatch("p1", "a1", ev::Plan { nlohmann::json(12), "# Plan", std::nullopt, nlohmann::json::array() });
        auto plans = emitted.named("session://plan");
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans[0]["rpcId"], 12);
        EXPECT_EQ(plans[0]["waiting"], false);
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.pending_plan_rpc_id; }), 12u);
    }

    TEST_F(SessionEventsDispatch, QuestionIsShownEvenWithoutATurn)
    {
        Emitted emitted;
        auto id = live_turn();
        with_live([](SessionRuntime& r) {
            r.prompt_in_flight = false;
            return 0;
        });
        // Option "a" has no description and option "b" has one, so both forms of the payload are
        // covered.
        acp::AskUserQuestion question { "q1", "Which?", { { "a", "A", std::nullopt }, { "b", "B", "second" } }, true };
        dispatch("p1", "a1", ev::AskUser { { question }, std::nullopt, nlohmann::json::object(), nlohmann::json(13) });
        auto asked = emitted.named("session://ask_user");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]["rpcId"], 13);
        EXPECT_EQ(asked[0]["sessionId"], id);
        EXPECT_TRUE(asked[0]["toolCallId"].is_null());
        // A missing description is left out of the option, not sent as null. The test uses
        // contains because operator[] on a mutable json object would insert the key.
        EXPECT_FALSE(asked[0]["questions"][0]["options"][0].contains("description"));
        EXPECT_EQ(asked[0]["questions"][0]["options"][1]["description"], "second");
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.pending_ask_user_rpc_id; }), 13u);
        EXPECT_EQ(check_event_payload("session://ask_user", asked[0]), std::nullopt);
    }

} // namespace
} // namespace pelmor
