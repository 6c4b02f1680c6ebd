// The session requests as they go over the wire: opening (load, the two forks, new), the model
// and mode changes, the handshake's authenticate retry and the prompt's absolute limit. The
// test plays the agent on the other end of a real pipe connection and answers each request.

#include "agent/acp/requests.hpp"
#include "agent/acp/routing.hpp"
#include "agent/config/providers.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "support/acp_harness.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor::acp::test {
namespace {

    using nlohmann::json;
    using namespace std::chrono_literals;
    using pelmor::test::LogCapture;
    using pelmor::test::ScopedEnv;
    using pelmor::test::TempDir;

    // The client's next request, checked for its method.
    json expect_request(PipeAgent& agent, std::string_view method)
    {
        // A missing request is recorded with ADD_FAILURE because ASSERT macros work only in
        // functions that return void. The test therefore goes on, with an empty object in place of
        // the request.
        auto message = agent.read_message();
        if (!message) {
            ADD_FAILURE() << "no request, expected " << method;
            return json::object();
        }
        // A wrong method is recorded, yet the message is still returned, so the caller can answer
        // it by its id.
        EXPECT_EQ((*message)["method"], method) << message->dump();
        return *message;
    }

    // Answers under the id of the request, which is how JSON-RPC pairs a reply with its call.
    void reply_result(PipeAgent& agent, json const& request, json result)
    {
        agent.write_line({ { "jsonrpc", "2.0" }, { "id", request["id"] }, { "result", std::move(result) } });
    }

    // The code is fixed at -32601, which is why the messages expected in these tests end in "(code
    // -32601)".
    void reply_error(PipeAgent& agent, json const& request, std::string message)
    {
        agent.write_line({ { "jsonrpc", "2.0" }, { "id", request["id"] },
            { "error", { { "code", -32601 }, { "message", std::move(message) } } } });
    }

    // Takes exactly one event off the queue. An event of another kind gives nullopt just like
    // silence does and is used up, so a test that expects session info here also checks that
    // nothing else came first.
    std::optional<event::SessionInfo> next_session_info(PipeAgent& agent, std::chrono::milliseconds wait = 2s)
    {
        auto envelope = agent.next_event(wait);
        if (!envelope)
            return std::nullopt;
        if (auto const* info = std::get_if<event::SessionInfo>(&envelope->event))
            return *info;
        return std::nullopt;
    }

    // The mode is trimmed and compared without regard to case, and it has to match as a whole: "
    // ASK\t" gives ask and Ask, while "ask me" and "planning" count as unknown and get the
    // fallback list.
    TEST(AcpSessionSettings, ModeCandidatesByTable)
    {
        struct Case {
            std::string_view mode;
            std::vector<std::string> ids;
        };
        // The order matters, since acp_set_mode offers the candidates to the agent from first to
        // last.
        std::vector<std::string> const fallback { "agent", "default", "code", "normal", "Agent" };
        Case const cases[] = {
            { "ask", { "ask", "Ask" } },
            { " ASK\t", { "ask", "Ask" } },
            { "  Plan ", { "plan", "Plan" } },
            { "plan", { "plan", "Plan" } },
            { "AGENT", fallback },
            { "", fallback },
            { "   ", fallback },
            { "planning", fallback },
            { "ask me", fallback },
            { "\u3000plan\u3000", { "plan", "Plan" } }, // Unicode white space is trimmed too
        };
        for (auto const& c : cases)
            EXPECT_EQ(mode_candidates(c.mode), c.ids) << "'" << c.mode << "'";
    }

    // Each candidate is sent in turn until the agent takes one; the agent's own spelling wins.
    TEST(AcpSessionSettings, SetModeWalksTheCandidatesUntilOneIsTaken)
    {
        IoThread io;
        PipeAgent agent(io);
        LogCapture logs;
        // Started as a future because the call needs answers that this same thread has to write.
        auto accepted = io.start(acp_set_mode(agent.client, " agent-1 ", "  Plan "));
        auto first = expect_request(agent, "session/set_mode");
        EXPECT_EQ(first["params"], (json { { "modeId", "plan" }, { "sessionId", " agent-1 " } }))
            << "the session id goes untrimmed";
        reply_error(agent, first, "unknown mode plan");
        auto second = expect_request(agent, "session/set_mode");
        EXPECT_EQ(second["params"]["modeId"], "Plan");
        // A null result is enough to count as accepted; what matters is that the reply is not an
        // error.
        reply_result(agent, second, nullptr);
        auto mode = accepted.get();
        ASSERT_TRUE(mode) << mode.error().message;
        EXPECT_EQ(*mode, "Plan");
        EXPECT_EQ(logs.matching("acp session/set_mode plan soft-fail: unknown mode plan (code -32601)").size(), 1u);
        EXPECT_EQ(logs.matching("acp session/set_mode ok modeId=Plan").size(), 1u);
        // Reading with a short limit is how these tests show that nothing was sent: 50 ms without
        // a line counts as silence.
        EXPECT_FALSE(agent.read_line(50ms)) << "nothing after the accepted candidate";

        // Every candidate refused: the error of the last one, after all five were tried.
        auto refused = io.start(acp_set_mode(agent.client, "agent-1", "whatever"));
        // An unknown mode leads to the fallback list, so the loop has to answer exactly five
        // requests. The numbered messages show which refusal is reported in the end: the last one,
        // #4.
        std::vector<std::string> tried;
        for (int i = 0; i < 5; ++i) {
            auto request = expect_request(agent, "session/set_mode");
            tried.push_back(request["params"]["modeId"]);
            reply_error(agent, request, "no such mode #" + std::to_string(i));
        }
        EXPECT_EQ(tried, (std::vector<std::string> { "agent", "default", "code", "normal", "Agent" }));
        auto failed = refused.get();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "session/set_mode: no such mode #4 (code -32601)");
    }

    // The model announced is the agent's word where it gives one: models.currentModelId first,
    // then modelId, and the requested name if neither is usable.
    TEST(AcpSessionSettings, SetModelConfirmsWhatTheAgentReports)
    {
        IoThread io;
        PipeAgent agent(io);
        struct Case {
            std::string_view name;
            json result;
            std::string confirmed;
        };
        // In "current_model" both places hold a name and gpt-y wins over "ignored". In
        // "top_level_not_text" the number 3 is no name, so the request's gpt-x stands.
        Case const cases[] = {
            { "empty_result", json::object(), "gpt-x" },
            { "null_result", nullptr, "gpt-x" },
            { "current_model", { { "models", { { "currentModelId", "gpt-y" } } }, { "modelId", "ignored" } }, "gpt-y" },
            // A value there that is not a text falls back to the request, not to modelId.
            { "current_model_not_text", { { "models", { { "currentModelId", 5 } } }, { "modelId", "ignored" } },
                "gpt-x" },
            { "top_level_model", { { "modelId", "gpt-z" } }, "gpt-z" },
            { "top_level_not_text", { { "modelId", 3 } }, "gpt-x" },
        };
        for (auto const& c : cases) {
            // The cases share one connection, so each has to read its request and its event before
            // the next one starts. The name is padded on purpose: it must go out as gpt-x.
            auto set = io.start(acp_set_model(agent.client, "agent-7", "  gpt-x\n"));
            auto request = expect_request(agent, "session/set_model");
            EXPECT_EQ(request["params"], (json { { "modelId", "gpt-x" }, { "sessionId", "agent-7" } })) << c.name;
            reply_result(agent, request, c.result);
            auto done = set.get();
            ASSERT_TRUE(done) << c.name << ": " << done.error().message;
            auto info = next_session_info(agent);
            ASSERT_TRUE(info) << c.name;
            EXPECT_EQ(info->model_id, c.confirmed) << c.name;
            EXPECT_EQ(info->agent_session_id, "agent-7") << c.name;
            EXPECT_EQ(info->backend, "pelmor_agent_stdio") << c.name;
        }

        // Can be run to its end without an answer, because a name of blanks is turned down before
        // a request is sent.
        auto blank = io.run(acp_set_model(agent.client, "agent-7", " \t "));
        ASSERT_FALSE(blank);
        EXPECT_EQ(blank.error().message, "model id empty");
        EXPECT_FALSE(agent.read_line(50ms)) << "a blank model is not sent";

        auto set = io.start(acp_set_model(agent.client, "agent-7", "gpt-x"));
        reply_error(agent, expect_request(agent, "session/set_model"), "no such model");
        auto refused = set.get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "session/set_model: no such model (code -32601)");
        // Waits 100 ms instead of the default 2 s, since no event is expected and the full wait
        // would be spent.
        EXPECT_FALSE(next_session_info(agent, 100ms)) << "a refused change announces nothing";
    }

    // session/fork, then the vendor's fork, then a fresh session: each step's answer decides
    // whether the next is tried, and a fork that names its own source counts as no fork.
    TEST(AcpSessionOpen, ForkFallsBackThroughTheVendorForkToNew)
    {
        // A real folder is needed, as a path that is no directory is refused before the first
        // request.
        TempDir cwd;
        auto const dir = cwd.path().string();
        std::string const vendor_fork = "_" + std::string(vendor_prefix) + "/session/fork";
        // One scripted exchange: what the agent answers at each step, and what the client must
        // make of it.
        struct Case {
            std::string_view name;
            std::optional<json> fork; // nullopt: error reply
            std::optional<json> vendor; // nullopt: error reply; not asked when the fork gave an id
            std::optional<json> created; // answer to session/new; not asked when a fork worked
            // Also steers the test: an id beginning with "f-" means that session/fork itself
            // worked, and then no vendor fork is expected.
            std::string opened;
            bool resumed;
            std::optional<std::string> model;
            std::optional<std::string> error; // the open fails with this message
        };
        // In "fork_names_source_then_vendor" the first answer gives src-1, the very session to be
        // forked, so it is rejected without a look at newSessionId, and the vendor's v-1 is taken.
        // When the vendor answer names two models, currentModelId goes before newModelId. Ids from
        // a fork are trimmed, " f-1 " to "f-1", but the one from session/new is kept as sent, "
        // n-2 ".
        Case const cases[] = {
            { "fork_ok", json { { "sessionId", " f-1 " }, { "models", { { "currentModelId", "m-1" } } } },
                std::nullopt, std::nullopt, "f-1", true, "m-1", std::nullopt },
            { "fork_new_session_id", json { { "newSessionId", "f-2" } }, std::nullopt, std::nullopt, "f-2", true,
                std::nullopt, std::nullopt },
            { "fork_names_source_then_vendor",
                json { { "sessionId", "src-1" }, { "newSessionId", "never-read" } },
                json { { "newSessionId", "v-1" }, { "newModelId", "m-v" } }, std::nullopt, "v-1", true, "m-v",
                std::nullopt },
            { "fork_error_then_vendor_current_model", std::nullopt,
                json { { "sessionId", "v-2" }, { "newModelId", "m-other" },
                    { "models", { { "currentModelId", "m-current" } } } },
                std::nullopt, "v-2", true, "m-current", std::nullopt },
            { "both_fail_then_new", std::nullopt, std::nullopt, json { { "sessionId", "n-1" } }, "n-1", false,
                std::nullopt, std::nullopt },
            { "fork_not_object_vendor_blank_then_new", json("text"), json { { "sessionId", "   " } },
                json { { "sessionId", " n-2 " } }, " n-2 ", false, std::nullopt, std::nullopt },
            { "new_without_session_id", std::nullopt, std::nullopt, json { { "id", "x" } }, "", false, std::nullopt,
                R"(session/new missing sessionId; keys=Some(["id"]))" },
            { "new_keys_in_order", std::nullopt, std::nullopt, json { { "zeta", 1 }, { "alpha", 2 }, { "Mid", 3 } },
                "", false, std::nullopt, R"(session/new missing sessionId; keys=Some(["Mid", "alpha", "zeta"]))" },
            { "new_not_object", std::nullopt, std::nullopt, json("sess"), "", false, std::nullopt,
                "session/new missing sessionId; keys=None" },
        };
        for (auto const& c : cases) {
            // A new thread and pipe for each case, so that no unread request or event carries over
            // into the next one.
            IoThread io;
            PipeAgent agent(io);
            // A known id to begin with, so that a failed open which touched it would be noticed.
            agent.client->set_agent_session_id("before");
            // The source id is padded; both fork requests must carry it as src-1. The final true
            // asks for a fork instead of a load.
            auto open = io.start(acp_open_session(agent.client, dir, std::string("  src-1 "), true));
            auto fork = expect_request(agent, "session/fork");
            EXPECT_EQ(fork["params"], (json { { "cwd", dir }, { "mcpServers", json::array() }, { "sessionId", "src-1" } }))
                << c.name;
            // No scripted answer means an error reply, here and for the vendor fork below.
            c.fork ? reply_result(agent, fork, *c.fork) : reply_error(agent, fork, "fork unsupported");
            bool const fork_gave_id = c.opened.starts_with("f-");
            if (!fork_gave_id) {
                // The vendor's request has its own parameter names and carries the folder twice,
                // as source and as target, both times the same one.
                auto vendor = expect_request(agent, vendor_fork);
                EXPECT_EQ(vendor["params"],
                    (json { { "newCwd", dir }, { "sourceCwd", dir }, { "sourceSessionId", "src-1" } }))
                    << c.name;
                c.vendor ? reply_result(agent, vendor, *c.vendor) : reply_error(agent, vendor, "no vendor fork");
            }
            // Set only in the cases where neither fork gave a usable id, which are the ones that
            // go on to session/new.
            if (c.created) {
                auto created = expect_request(agent, "session/new");
                EXPECT_EQ(created["params"], (json { { "cwd", dir }, { "mcpServers", json::array() } })) << c.name;
                reply_result(agent, created, *c.created);
            }
            auto opened = open.get();
            // The message lists the keys of the answer in sorted order, not as sent: zeta, alpha,
            // Mid comes out as Mid, alpha, zeta, with the capital first. An answer that is no
            // object has no keys and reads None.
            if (c.error) {
                ASSERT_FALSE(opened) << c.name;
                EXPECT_EQ(opened.error().code, SessionErrorCode::agent_crashed) << c.name;
                EXPECT_EQ(opened.error().message, *c.error) << c.name;
                EXPECT_EQ(agent.client->agent_session_id(), "before") << c.name << ": a failed open keeps the old id";
                // Skips the checks below, which read an opened session that does not exist here.
                continue;
            }
            ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
            EXPECT_EQ(opened->agent_session_id, c.opened) << c.name;
            EXPECT_EQ(opened->resumed, c.resumed) << c.name;
            EXPECT_EQ(agent.client->agent_session_id(), c.opened) << c.name;
            // A successful open announces the session as its first event; the model is left empty
            // when the agent named none, as for f-2 and n-1.
            auto info = next_session_info(agent);
            ASSERT_TRUE(info) << c.name;
            EXPECT_EQ(info->agent_session_id, c.opened) << c.name;
            EXPECT_EQ(info->model_id, c.model) << c.name;
            EXPECT_FALSE(agent.read_line(50ms)) << c.name << ": nothing more is sent";
        }
    }

    TEST(AcpSessionOpen, LoadAndNewWithoutAUsableResumeId)
    {
        TempDir cwd;
        auto const dir = cwd.path().string();
        IoThread io;
        PipeAgent agent(io);

        // A resume id of blanks opens a fresh session.
        auto open = io.start(acp_open_session(agent.client, dir, std::string("  "), false));
        // The request is read while the arguments are evaluated, so it is checked before the reply
        // goes out.
        reply_result(agent, expect_request(agent, "session/new"), { { "sessionId", "n-1" } });
        auto opened = open.get();
        ASSERT_TRUE(opened);
        EXPECT_FALSE(opened->resumed);

        // A load answered with {} resumes the trimmed id.
        open = io.start(acp_open_session(agent.client, dir, std::string(" old-1 "), false));
        auto load = expect_request(agent, "session/load");
        EXPECT_EQ(load["params"]["sessionId"], "old-1");
        // The answer has no session id in it, so the one that was asked for, old-1, becomes the id
        // of the session.
        reply_result(agent, load, json::object());
        opened = open.get();
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->agent_session_id, "old-1");
        EXPECT_TRUE(opened->resumed);

        // A working folder that is not there fails before anything is sent.
        auto missing = io.run(acp_open_session(agent.client, dir + "/gone", std::string("old-1"), true));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code, SessionErrorCode::agent_crashed);
        EXPECT_EQ(missing.error().message, "project cwd is not a directory: " + dir + "/gone");
        // Clears the events of the two opens above before the check that no request was written.
        while (agent.next_event(50ms)) { }
        EXPECT_FALSE(agent.read_line(50ms));
    }

    // One handshake: how the agent answers, and the log lines that must each appear exactly once.
    struct AuthCase {
        std::string_view name;
        bool custom_route;
        bool first_ok;
        // Read only if a second attempt is expected. Where the first one succeeds or the route is
        // custom, the value has no effect.
        bool retry_ok;
        std::vector<std::string_view> logs;
    };

    // The handshake authenticates with the cached token; a refusal on the official route first
    // copies the signed-in credentials into the agent home and tries once more. No refusal
    // fails the handshake.
    TEST(AcpSessionHandshake, AuthenticateRetriesAfterTheCredentialCopyAndNeverFails)
    {
        AuthCase const cases[] = {
            { "first_ok", false, true, false, { "acp authenticate cached_token ok" } },
            { "custom_route_soft_fail", true, false, false,
                { "acp authenticate soft-fail (continuing): not signed in (code -32601)" } },
            { "retry_ok", false, false, true, { "acp authenticate cached_token ok after auth re-sync" } },
            { "retry_soft_fail", false, false, false,
                { "acp authenticate soft-fail after re-sync (continuing): first=not signed in (code -32601); "
                  "retry=still not signed in (code -32601)" } },
        };
        // Sets the hook that copies the credentials. It is not tied to a single client, so one
        // call serves the cases below, and the end of the test takes it out again.
        install_agent_auth_resync();
        for (auto const& c : cases) {
            // A new folder per case, so that a copy made by an earlier one cannot pass for a copy
            // made now.
            TempDir home;
            // Two separate homes: the signed-in credentials lie in the tool's folder, and the copy
            // must turn up under agent-home in the app's folder.
            ScopedEnv gui_home("PELMOR_GUI_HOME", (home / "app").string());
            ScopedEnv tool_home("PELMOR_HOME", (home / "tool").string());
            pelmor::test::write_file(home / "tool" / "auth.json", R"({"token":"t-1"})");
            auto const copied = home / "app" / "agent-home" / "auth.json";
            IoThread io;
            // The route is part of the setup, so it is filled in before the connection that uses
            // it is built.
            AcpClientSetup setup;
            setup.custom_route = c.custom_route;
            PipeAgent agent(io, setup);
            LogCapture logs;
            auto handshake = io.start(acp_initialize_and_authenticate(agent.client));
            auto init = expect_request(agent, "initialize");
            reply_result(agent, init, { { "protocolVersion", 1 }, { "agentCapabilities", { { "loadSession", true } } } });
            auto first = expect_request(agent, "authenticate");
            EXPECT_EQ(first["params"], (json { { "methodId", "cached_token" } })) << c.name;
            c.first_ok ? reply_result(agent, first, json::object()) : reply_error(agent, first, "not signed in");
            // Retried only after a refusal on the official route. "custom_route_soft_fail" is
            // refused as well but stops after the first attempt, with no credentials copied.
            bool const retried = !c.first_ok && !c.custom_route;
            if (retried) {
                auto second = expect_request(agent, "authenticate");
                EXPECT_EQ(second["params"], first["params"]) << c.name;
                // Checked before the second request is answered, because the copy is of use only
                // if it is in place when the retry goes out.
                EXPECT_EQ(pelmor::test::read_file(copied), R"({"token":"t-1"})")
                    << c.name << ": the credentials are in the agent home before the retry";
                c.retry_ok ? reply_result(agent, second, json::object())
                           : reply_error(agent, second, "still not signed in");
            }
            auto done = handshake.get();
            // The handshake succeeds whatever became of the authentication, and it hands back the
            // agent's answer to initialize.
            ASSERT_TRUE(done) << c.name << ": " << done.error().message;
            EXPECT_EQ((*done)["protocolVersion"], 1) << c.name;
            // Without a retry there must be no copy either, so the credentials are not moved
            // around needlessly.
            if (!retried)
                EXPECT_FALSE(std::filesystem::exists(copied)) << c.name;
            for (auto const& line : c.logs)
                EXPECT_EQ(logs.matching(line).size(), 1u) << c.name << ": " << line;
            EXPECT_FALSE(agent.read_line(50ms)) << c.name << ": no third authenticate";
        }

        // A copy that fails is logged and the retry still goes out.
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", (home / "app").string());
        ScopedEnv tool_home("PELMOR_HOME", (home / "tool").string());
        pelmor::test::write_file(home / "tool" / "auth.json", "{}");
        // An ordinary file takes the name of the folder, so the credentials cannot be written
        // below it and the copy has to fail.
        pelmor::test::write_file(home / "app" / "agent-home", "a file where the folder belongs");
        IoThread io;
        PipeAgent agent(io);
        LogCapture logs;
        auto handshake = io.start(acp_initialize_and_authenticate(agent.client));
        reply_result(agent, expect_request(agent, "initialize"), json::object());
        reply_error(agent, expect_request(agent, "authenticate"), "not signed in");
        // The second authenticate arrives although the copy failed; accepting it lets the log show
        // both the failure and the success.
        reply_result(agent, expect_request(agent, "authenticate"), json::object());
        ASSERT_TRUE(handshake.get());
        EXPECT_EQ(logs.matching("acp authenticate: re-sync auth before retry failed: ").size(), 1u);
        EXPECT_EQ(logs.matching("acp authenticate cached_token ok after auth re-sync").size(), 1u);
        // Takes the hook out again so that it does not act in tests that run later in the same
        // process.
        set_auth_resync({});
    }

    // An agent that keeps sending updates keeps the idle limit away, but not the absolute one:
    // the prompt fails on the first check (every 5 s) at or past four hours, and says so.
    TEST(AcpSessionPrompt, AbsoluteLimitEndsAPromptThatNeverGoesQuiet)
    {
        // Hours pass on a fake clock while the test takes moments. The test moves the clock by
        // hand and, before it goes on, waits until the prompt sleeps again.
        IoThread io;
        // Declared before the agent, so it is destroyed after the client that was given its clock.
        FakeClock clock;
        PipeAgent agent(io);
        agent.client->set_clock(clock.clock());
        // The limits are 600 s of silence, 14400 s in total (four hours) and a check every 5 s.
        auto prompt = io.start(acp_prompt(agent.client, "s1", "hi", PromptLimits { 600s, 14400s, 5s }));
        auto request = agent.read_message();
        ASSERT_TRUE(request);
        // Kept because the timeout message names the request by its id.
        auto const id = (*request)["id"].get<std::uint64_t>();
        json const update = { { "jsonrpc", "2.0" }, { "method", "session/update" },
            { "params",
                { { "sessionId", "s1" },
                    { "update",
                        { { "sessionUpdate", "agent_message_chunk" },
                            { "content", { { "type", "text" }, { "text", "." } } } } } } } };
        // Counts the 5 s sleeps the prompt has entered, the first one included. Waiting for that
        // number before the clock is moved makes sure there is a sleeper to wake; otherwise a step
        // could pass unnoticed and the times below would not hold.
        int checks = 1;
        ASSERT_TRUE(clock.wait_for_sleeps(5s, checks));
        // 599 s of silence, an update, and again, until just short of four hours.
        for (int minute = 0; minute < 24; ++minute) {
            // One second short of the idle limit. The check that wakes here sees 599 s of silence
            // and lets the prompt go on; the update sent after it starts the idle time anew.
            clock.advance(599s);
            ASSERT_TRUE(clock.wait_for_sleeps(5s, ++checks));
            agent.write_line(update);
            ASSERT_TRUE(agent.next_event()) << "the update arrived before the clock moves on";
        }
        // 24 rounds of 599 s make 14376 s, the time of the last update. A wait of zero just asks
        // whether the prompt has ended.
        EXPECT_EQ(prompt.wait_for(0ms), std::future_status::timeout) << "still running at 14376 s";
        // 14376 + 23 = 14399, one second before the absolute limit, so this check must still let
        // the prompt run.
        clock.advance(23s);
        ASSERT_TRUE(clock.wait_for_sleeps(5s, ++checks));
        EXPECT_EQ(prompt.wait_for(0ms), std::future_status::timeout) << "still running at 14399 s";
        // The next check comes 5 s after the last one, at 14404 s.
        clock.advance(5s);
        // Ten seconds of real time, not of the fake clock, for the I/O thread to finish the
        // prompt.
        ASSERT_EQ(prompt.wait_for(10s), std::future_status::ready);
        auto failed = prompt.get();
        ASSERT_FALSE(failed);
        // The message gives the time of the check, not the limit: 14399 + 5 = 14404 s in total,
        // and 14404 - 14376 = 28 s since the last update. The idle time is far below 600 s, so the
        // absolute limit alone ended the prompt.
        EXPECT_TRUE(failed.error().message.starts_with(
            "rpc timeout on session/prompt (id=" + std::to_string(id) + ") after 14404s absolute (idle 28s)"))
            << failed.error().message;
    }

} // namespace
} // namespace pelmor::acp::test
