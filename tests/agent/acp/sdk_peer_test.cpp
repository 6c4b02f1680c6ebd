/*
 * Drives whole agent sessions, from launch through opening, prompting and answering the agent to
 * shutdown, and checks the events that come out on the way. A launch gives a client and an event
 * receiver: requests go through the client on the I/O thread, while the test reads the receiver
 * from its own thread. Reading takes events off the receiver, so a wait begins where the one
 * before it stopped. A prompt that needs an answer is started as a future, answered once its event
 * shows up, and collected afterwards. Leak checks come last, when client and I/O thread are gone.
 */
#include "agent/launch/launch.hpp"

#include "agent/acp/requests.hpp"
#include "foundation/child_env/proxy_apply.hpp"
#include "foundation/settings/settings.hpp"
#include "support/acp_harness.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

// The client against a real third-party agent: the public Agent Client Protocol SDK, scripted
// per test (tests/fixtures/acp-peer/peer.mjs), over stdio and over a loopback TCP socket.
namespace pelmor::acp::test {
namespace {

    using nlohmann::json;
    using pelmor::test::ScopedEnv;
    using pelmor::test::TempDir;
    using namespace std::chrono_literals;

    std::filesystem::path peer_script()
    {
        return pelmor::test::fixtures_dir() / "acp-peer" / "peer.mjs";
    }

    // An executable that answers --version like the agent tool and otherwise runs the peer.
    std::filesystem::path peer_agent(TempDir const& dir, std::string const& scenario)
    {
        // The scenario may hold several words, such as "basic --string-ids", and then the file
        // name has a space in it too.
        auto path = dir / ("peer-agent-" + scenario);
        // The script path is quoted, but the scenario is left bare so that the shell splits it:
        // "basic --string-ids" reaches the peer as two arguments. With exec, node takes the place
        // of the shell, so the process the client started is the peer itself and no shell stays in
        // between.
        pelmor::test::write_file(path,
            "#!/bin/sh\n[ \"$1\" = \"--version\" ] && { echo \"pelmor 1.0.0\"; exit 0; }\nexec node '"
                + peer_script().string() + "' " + scenario + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Collects events up to and including the first one that satisfies stop. It also ends when
    // nothing arrives for 10 s, a limit that starts anew with each event, so callers must check
    // that the event they wanted is really there.
    std::vector<AgentEventEnvelope> events_until(
        AgentEventReceiver& events, std::function<bool(AgentEventEnvelope const&)> stop)
    {
        std::vector<AgentEventEnvelope> seen;
        while (auto e = events.receive_for(10s)) {
            // The event is moved into the list first, so stop has to look at the stored one; *e is
            // already moved from.
            seen.push_back(std::move(*e));
            if (stop(seen.back()))
                break;
        }
        return seen;
    }

    // Returns the first event of type T, or null when there is none. The pointer leads into the
    // given list, so it holds only as long as that list lives and is not changed.
    template<typename T>
    T const* find_event(std::vector<AgentEventEnvelope> const& seen)
    {
        for (auto const& e : seen)
            if (auto const* found = std::get_if<T>(&e.event))
                return found;
        return nullptr;
    }

    // Joins the text chunks in order of arrival. The closing done chunk has empty text and so adds
    // nothing.
    std::string streamed_text(std::vector<AgentEventEnvelope> const& seen)
    {
        std::string text;
        for (auto const& e : seen)
            if (auto const* chunk = std::get_if<event::TextChunk>(&e.event))
                text += chunk->text;
        return text;
    }

    template<typename T>
    int count_events(std::vector<AgentEventEnvelope> const& seen)
    {
        return static_cast<int>(
            std::ranges::count_if(seen, [](auto const& e) { return std::holds_alternative<T>(e.event); }));
    }

    // Counts the text chunks marked as the end of the stream, apart from those that merely carry
    // text.
    int done_chunks(std::vector<AgentEventEnvelope> const& seen)
    {
        return static_cast<int>(std::ranges::count_if(seen, [](auto const& e) {
            auto const* chunk = std::get_if<event::TextChunk>(&e.event);
            return chunk && chunk->done;
        }));
    }

    // A successful prompt ends in exactly one done chunk followed by exactly one completion for
    // its session: collected up to the completion, then, once the agent is stopped, up to its
    // exit, so a second completion would be seen too.
    void expect_one_completion(IoThread& io, std::shared_ptr<AcpClient> const& client, AgentEventReceiver& events,
        std::vector<AgentEventEnvelope>& after)
    {
        // Replaces what the caller's list held with the events that were still unread, so text
        // streamed before the caller's last wait does not show up here.
        after = events_until(
            events, [](auto const& e) { return std::holds_alternative<event::PromptComplete>(e.event); });
        ASSERT_FALSE(after.empty());
        // The collection may also have ended on the 10 s limit, so the last event still has to
        // prove to be the completion.
        auto const* complete = std::get_if<event::PromptComplete>(&after.back().event);
        ASSERT_TRUE(complete) << "no completion";
        EXPECT_EQ(after.back().session_id, "sess-1");
        EXPECT_TRUE(complete->from_rpc_result);
        // Without a second event the index size() - 2 below would wrap around, as the size is
        // unsigned.
        ASSERT_GE(after.size(), 2u);
        auto const* done = std::get_if<event::TextChunk>(&after[after.size() - 2].event);
        ASSERT_TRUE(done && done->done && done->text.empty()) << "the done chunk comes right before the completion";
        EXPECT_EQ(done_chunks(after), 1);

        // Stopping the agent produces the exit event, which gives the second collection a definite
        // end; without it, looking for a stray completion would mean waiting out the 10 s.
        io.run(client->kill_agent_process());
        auto rest
            = events_until(events, [](auto const& e) { return std::holds_alternative<event::AgentExited>(e.event); });
        ASSERT_TRUE(find_event<event::AgentExited>(rest));
        EXPECT_EQ(count_events<event::PromptComplete>(rest), 0);
        EXPECT_EQ(done_chunks(rest), 0);
        // The caller gets both stretches in one list, so an event it looks for is found whether it
        // came before or after the completion.
        after.insert(after.end(), rest.begin(), rest.end());
    }

    // initialize → authenticate → session/new → session/prompt → permission → end of turn, then
    // the agent is stopped.
    void round_trip(
        IoThread& io, std::shared_ptr<AcpClient> const& client, AgentEventReceiver& events, bool text_ids = false)
    {
        // Without a session id to resume, the result must be a fresh session, and the client must
        // have taken over its id.
        auto opened = io.run(open_agent_session(client, std::nullopt, false));
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(opened->agent_session_id, "sess-1");
        EXPECT_FALSE(opened->resumed);
        EXPECT_EQ(client->agent_session_id(), "sess-1");
        // Checked before the first prompt: opening the session is enough to make the model's
        // context window known.
        EXPECT_EQ(live_context_windows()["peer-model"], 128000u);

        // Started, not run: the peer holds the turn open until the permission is answered, so
        // waiting for the result here would block the test before it could reply.
        auto prompt = io.start(acp_prompt(client, "sess-1", "ping"));
        auto before
            = events_until(events, [](auto const& e) { return std::holds_alternative<event::Permission>(e.event); });
        auto const* info = find_event<event::SessionInfo>(before);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->agent_session_id, "sess-1");
        EXPECT_EQ(streamed_text(before), "Hello you said ping");
        auto const* tool = find_event<event::ToolCall>(before);
        ASSERT_TRUE(tool);
        EXPECT_EQ(tool->tool_call_id, "tc-1");
        auto const* plan = find_event<event::Plan>(before);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->entries[0]["content"], "step one");
        auto const* permission = find_event<event::Permission>(before);
        ASSERT_TRUE(permission);
        EXPECT_EQ(permission->request.tool_name, "write_file");
        EXPECT_EQ(permission->request.tool_call_id, "tc-1");
        EXPECT_EQ(permission->request.options.size(), 2u);
        // The chat knows the request by a number whatever the agent's id looked like.
        ASSERT_TRUE(permission->request.rpc_id.is_number_unsigned()) << permission->request.rpc_id;
        // An agent id that is already a number stays below first_user_request_alias, while a text
        // id is replaced by a number at or above it. Comparing with text_ids checks both
        // directions with one line.
        EXPECT_EQ(permission->request.rpc_id.get<std::uint64_t>() >= first_user_request_alias, text_ids);
        EXPECT_TRUE(client->waiting_for_user());

        // The reply names the request by the number from the event, not by the agent's id; turning
        // it back is up to the client. Waiting for the user ends with this reply, before the
        // prompt itself is done.
        auto replied = io.run(send_permission_reply(client, permission->request.rpc_id, std::string("allow-once")));
        ASSERT_TRUE(replied) << replied.error().message;
        EXPECT_FALSE(client->waiting_for_user());
        // Events that arrive while this waits stay in the receiver and are read by the next
        // collection.
        auto done = prompt.get();
        ASSERT_TRUE(done) << done.error().message;
        std::vector<AgentEventEnvelope> after;
        // The agent is stopped in here, so nothing can be sent to it afterwards. What follows
        // reads the collected list alone.
        expect_one_completion(io, client, events, after);
        // The peer only goes on once the reply reached the request it sent, under its own id.
        EXPECT_EQ(streamed_text(after), R"(permission:{"optionId":"allow-once","outcome":"selected"})");
        auto const* complete = find_event<event::PromptComplete>(after);
        ASSERT_TRUE(complete);
        EXPECT_EQ(complete->stop_reason, "end_turn");
        auto const* usage = find_event<event::Usage>(after);
        ASSERT_TRUE(usage);
        EXPECT_EQ(usage->snapshot.input_tokens, 10u);
        EXPECT_EQ(usage->snapshot.source, "turn_completed");
    }

    // Call this once the client and its I/O thread are destroyed, since a child that still runs
    // would count as a leak.
    void expect_no_leaks(int fds_before)
    {
        // With -1 for any child and WNOHANG, a running child would give 0 and an exited but
        // unreaped one its pid. The result -1 with ECHILD means that the process has no child left
        // of either kind.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(open_channel_descriptor_count(), fds_before);
    }

    TEST(AcpClientSdkPeer, StdioRoundTripWithPermission)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        // Counted before the I/O thread exists, so that descriptors opened for it are part of the
        // comparison.
        auto fds_before = open_channel_descriptor_count();
        {
            // The block ends the life of the launched pair first and of the I/O thread after it,
            // both before the leak check runs.
            IoThread io;
            auto launched
                = spawn_agent_transport(io.executor(), peer_agent(home, "basic"), home.path(), "independent", {});
            ASSERT_TRUE(launched) << launched.error().message;
            round_trip(io, launched->first, launched->second);
        }
        expect_no_leaks(fds_before);
    }

    // An agent whose own requests carry text ids is answered under those ids: the permission
    // and the question both come back to the requests the peer sent.
    TEST(AcpClientSdkPeer, TextRequestIdsAreAnsweredInKind)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        IoThread io;
        auto launched = spawn_agent_transport(
            io.executor(), peer_agent(home, "basic --string-ids"), home.path(), "independent", {});
        ASSERT_TRUE(launched) << launched.error().message;
        round_trip(io, launched->first, launched->second, true);
    }

    // Here the test starts the peer itself and the client merely connects. The peer picks its port
    // and writes it to a file, the test puts the address into the settings, and the launch finds
    // it there.
    TEST(AcpClientSdkPeer, TcpRoundTripWithPermission)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        auto port_file = home / "port";
        platform::SpawnRequest request;
        request.program = "node";
        request.args = { peer_script().string(), "basic", "--tcp", port_file.string() };
        auto server = platform::spawn_child(request);
        ASSERT_TRUE(server) << server.error().message;
        std::string port;
        // Up to 500 tries 20 ms apart give the peer about 10 s to start; an empty read counts as
        // not ready yet.
        for (int i = 0; i < 500 && port.empty(); ++i) {
            std::this_thread::sleep_for(20ms); // polling for the peer's port file; no event to wait on
            port = pelmor::test::read_file(port_file);
        }
        ASSERT_FALSE(port.empty());
        AppSettings settings;
        settings.acp_server_addr = " 127.0.0.1:" + port + " ";
        // Has to be saved before the launch, which is not handed the address as an argument.
        ASSERT_TRUE(save_app_settings(settings));

        IoThread io;
        // The program path does not exist, so the launch can succeed only by way of the configured
        // server.
        auto launched = spawn_agent_transport(io.executor(), "/no/cli/needed", home.path(), "independent", {});
        ASSERT_TRUE(launched) << launched.error().message;
        EXPECT_EQ(launched->first->program(), "tcp://127.0.0.1:" + port);
        round_trip(io, launched->first, launched->second);
        // The peer is a child of the test, so the test has to wait for it; it must have ended
        // within 10 s of the round trip.
        auto exit = server->wait_for(10s);
        EXPECT_TRUE(exit);
    }

    // Relies on nothing listening on loopback port 1. The missing program is no way out either:
    // with an address configured, a failed connection is the error reported.
    TEST(AcpClientSdkPeer, UnreachableServerIsCliNotFound)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        AppSettings settings;
        settings.acp_server_addr = "tcp://127.0.0.1:1";
        ASSERT_TRUE(save_app_settings(settings));
        IoThread io;
        auto launched = spawn_agent_transport(io.executor(), "/no/cli", home.path(), "independent", {});
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().code, SessionErrorCode::cli_not_found);
        EXPECT_TRUE(launched.error().message.starts_with("failed to connect ACP server tcp://127.0.0.1:1: "));
    }

    // A session id that the peer cannot load does not fail the opening: a new session takes its
    // place, and resumed stays false so that the caller can tell the difference.
    TEST(AcpClientSdkPeer, LoadThatFailsFallsBackToNew)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        IoThread io;
        auto launched = spawn_agent_transport(io.executor(), peer_agent(home, "basic"), home.path(), "independent", {});
        ASSERT_TRUE(launched) << launched.error().message;
        auto opened = io.run(open_agent_session(launched->first, std::string(" old-7 "), false));
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(opened->agent_session_id, "sess-1");
        EXPECT_FALSE(opened->resumed);
        // No prompt is sent in this test, so expect_one_completion does not stop the agent and it
        // is done here.
        io.run(launched->first->kill_agent_process());
    }

    // The peer streams some text and exits before it answers the prompt. The prompt must then fail
    // instead of hanging, and the text already streamed must still be delivered.
    TEST(AcpClientSdkPeer, AgentExitingMidTurnFailsThePromptOnce)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        auto fds_before = open_channel_descriptor_count();
        {
            IoThread io;
            auto launched = spawn_agent_transport(
                io.executor(), peer_agent(home, "exit-mid-turn"), home.path(), "independent", {});
            ASSERT_TRUE(launched) << launched.error().message;
            // Bound by reference, so that resetting client below empties the pointer inside
            // launched instead of a copy.
            auto& [client, events] = *launched;
            ASSERT_TRUE(io.run(open_agent_session(client, std::nullopt, false)));
            auto failed = io.run(acp_prompt(client, "sess-1", "go"));
            ASSERT_FALSE(failed);
            EXPECT_TRUE(failed.error().message.starts_with("Agent stream closed (EOF)")) << failed.error().message;
            EXPECT_EQ(failed.error().code, SessionErrorCode::network_provider);
            EXPECT_FALSE(client->alive());
            // Gives up the test's hold on the client before the receiver is drained; the drain is
            // expected to end with a closed channel.
            client.reset();
            int exited = 0;
            std::string text;
            // Ends on a closed channel or after 2 s of silence. The closed() check after the loop
            // tells the two apart.
            while (auto e = events.receive_for(2s)) {
                exited += std::holds_alternative<event::AgentExited>(e->event);
                if (auto const* chunk = std::get_if<event::TextChunk>(&e->event))
                    text += chunk->text;
            }
            EXPECT_EQ(exited, 1);
            EXPECT_EQ(text, "partial");
            EXPECT_TRUE(events.closed());
        }
        expect_no_leaks(fds_before);
    }

    // Runs a turn in which the agent asks the user a question, from the event to the answer that
    // the peer echoes back as text. text_ids says whether the scenario uses text request ids, and
    // so which range the number in the event must fall into.
    void question_round_trip(std::string const& scenario, bool text_ids)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        IoThread io;
        auto launched
            = spawn_agent_transport(io.executor(), peer_agent(home, scenario), home.path(), "independent", {});
        ASSERT_TRUE(launched) << launched.error().message;
        auto& [client, events] = *launched;
        ASSERT_TRUE(io.run(open_agent_session(client, std::nullopt, false)));
        // Left running, because the turn cannot end before the question is answered.
        auto prompt = io.start(acp_prompt(client, "sess-1", "ask me"));
        auto seen = events_until(events, [](auto const& e) { return std::holds_alternative<event::AskUser>(e.event); });
        auto const* ask = find_event<event::AskUser>(seen);
        ASSERT_TRUE(ask);
        ASSERT_EQ(ask->questions.size(), 1u);
        EXPECT_EQ(ask->questions[0].question, "Which colour?");
        ASSERT_EQ(ask->questions[0].options.size(), 2u);
        EXPECT_EQ(ask->questions[0].options[0].id, "opt-0");
        EXPECT_EQ(ask->questions[0].options[1].id, "b");
        EXPECT_EQ(ask->tool_call_id, "tc-q");
        ASSERT_TRUE(ask->rpc_id.is_number_unsigned()) << ask->rpc_id;
        EXPECT_EQ(ask->rpc_id.get<std::uint64_t>() >= first_user_request_alias, text_ids);
        // The nested braces make an object, {"0":"red"}: the key is the index of the question, the
        // value its answer. The echo shows the same pair under "answers", next to an empty
        // "partial_answers".
        ASSERT_TRUE(io.run(reply_ask_user_question(client, ask->rpc_id, json { { "0", "red" } })));
        ASSERT_TRUE(prompt.get());
        std::vector<AgentEventEnvelope> after;
        // Reading goes on after the question event, so the text checked below is just the echoed
        // answer.
        expect_one_completion(io, client, events, after);
        EXPECT_EQ(streamed_text(after), R"(answer:{"answers":{"0":"red"},"outcome":"accepted","partial_answers":{}})");
    }

    TEST(AcpClientSdkPeer, QuestionIsAnsweredThroughTheVendorExtension)
    {
        question_round_trip("question", false);
    }

    TEST(AcpClientSdkPeer, QuestionWithATextIdIsAnsweredInKind)
    {
        question_round_trip("question --string-ids", true);
    }

} // namespace
} // namespace pelmor::acp::test
