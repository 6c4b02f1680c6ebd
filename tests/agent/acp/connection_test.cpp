/*
 * Drives the client's connection over pipes against PipeAgent, where the test plays the agent: it
 * reads what the client writes and answers by hand. Requests are started on the I/O thread and
 * give a future, and the test reads the request line before it answers or closes, so that the
 * request is known to be waiting. Time-outs run on a FakeClock, which must see the sleep begin
 * before it is advanced. Together the cases fix how a request ends: by answer, end of stream,
 * time-out or blocked write.
 */
#include "agent/acp/client.hpp"

#include "agent/acp/requests.hpp"
#include "agent/acp/routing.hpp"
#include "support/acp_harness.hpp"

#include <gtest/gtest.h>

namespace pelmor::acp::test {
namespace {

    using nlohmann::json;
    using namespace std::chrono_literals;

    TEST(AcpClientConnection, RequestIdsStartAtOneAndResolveByResponse)
    {
        IoThread io;
        PipeAgent agent(io);
        auto first = io.start(acp_request(agent.client, "initialize", json::object(), 5));
        auto request = agent.read_message();
        ASSERT_TRUE(request);
        // The exact text can be compared because the JSON library keeps object keys sorted.
        EXPECT_EQ(request->dump(), R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})");
        // The answer carries its id as the string "1" and must still find the request numbered 1.
        agent.write_line({ { "jsonrpc", "2.0" }, { "id", "1" }, { "result", { { "ok", true } } } });
        auto result = first.get();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ((*result)["ok"], true);

        auto second = io.start(acp_request(agent.client, "session/new", json::object(), 5));
        EXPECT_EQ((*agent.read_message())["id"], 2);
        // A null result is a successful answer, not a missing one.
        agent.write_line({ { "jsonrpc", "2.0" }, { "id", 2 }, { "result", nullptr } });
        auto null_result = second.get();
        ASSERT_TRUE(null_result);
        EXPECT_TRUE(null_result->is_null());
    }

    TEST(AcpClientConnection, EndOfStreamFailsEveryWaitingRequestOnce)
    {
        IoThread io;
        PipeAgent agent(io);
        auto a = io.start(acp_request(agent.client, "a", json::object(), 30));
        auto b = io.start(acp_request(agent.client, "b", json::object(), 30));
        auto c = io.start(acp_request(agent.client, "c", json::object(), 30));
        // All three lines are read first; otherwise the stream could close before a request was
        // sent, and it would fail with the other message, the one for a dead process.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(agent.read_line());
        agent.close_output();
        for (auto* f : { &a, &b, &c }) {
            auto result = f->get();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, "Agent stream closed (EOF)");
        }
        EXPECT_FALSE(agent.client->alive());
        int exited = 0;
        // Drains events until none comes for 200 ms, so a second exit event would be counted as
        // well.
        while (auto e = agent.next_event(200ms))
            exited += as<event::AgentExited>(e) != nullptr;
        EXPECT_EQ(exited, 1);

        auto dead = io.run(acp_request(agent.client, "late", json::object(), 5));
        ASSERT_FALSE(dead);
        EXPECT_EQ(dead.error().message, "agent stdout closed before late; process dead");
        // Three requests used ids 1 to 3. The late one was refused before it took an id, so 4 is
        // still free.
        EXPECT_EQ(agent.client->peek_next_id(), 4u);
    }

    TEST(AcpClientConnection, InvalidUtf8EndsTheConnectionLikeEndOfStream)
    {
        IoThread io;
        PipeAgent agent(io);
        auto waiting = io.start(acp_request(agent.client, "x", json::object(), 30));
        ASSERT_TRUE(agent.read_line());
        // The byte 0xFF cannot occur in UTF-8. The bad line is not skipped: it ends the connection
        // and fails the waiting request.
        agent.write("{\"a\":\"\xff\"}\n");
        auto result = waiting.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Agent stream closed (EOF)");
        EXPECT_FALSE(agent.client->alive());
    }

    TEST(AcpClientConnection, LineLongerThanTheCapIsAReadError)
    {
        LineSplitter splitter(16);
        // Bytes go in by prepare, copy and commit; the 26 committed here fit the 64 asked for.
        auto room = splitter.prepare(64);
        std::string bytes = "short\n" + std::string(20, 'x');
        std::copy(bytes.begin(), bytes.end(), room.begin());
        splitter.commit(bytes.size());
        auto first = splitter.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, "short");
        // The 20 letters have no line end yet, but already exceed the cap of 16. The splitter
        // reports this at once and does not buffer on in the hope of a newline; the complete line
        // before them is still delivered.
        EXPECT_FALSE(splitter.next());
        ASSERT_TRUE(splitter.error());
        EXPECT_EQ(*splitter.error(), "line longer than 16 bytes");
    }

    TEST(AcpClientConnection, BlankLinesAreSkippedAndCrLfTrimmed)
    {
        IoThread io;
        PipeAgent agent(io);
        auto waiting = io.start(acp_request(agent.client, "x", json::object(), 30));
        ASSERT_TRUE(agent.read_line());
        agent.write("\n   \n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":7}\r\n");
        auto result = waiting.get();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, 7);
    }

    TEST(AcpClientConnection, StderrTailKeepsTheLastFortyLinesAndCutsTo800Bytes)
    {
        IoThread io;
        PipeAgent agent(io);
        // With no stderr output the message comes back unchanged, without an empty suffix.
        EXPECT_EQ(agent.client->append_stderr_tail("x"), "x");
        agent.client->push_stderr_line("a");
        agent.client->push_stderr_line("b");
        EXPECT_EQ(agent.client->append_stderr_tail("x"), "x; stderr: a | b");
        // 41 lines of 30 bytes are far more than 800 bytes once joined, so the cut applies. The
        // ellipsis stands in front because the oldest text is dropped, and its own bytes are not
        // part of the 800.
        for (int i = 0; i < 41; ++i)
            agent.client->push_stderr_line(std::string(30, static_cast<char>('A' + i % 26)));
        auto tailed = agent.client->append_stderr_tail("x");
        auto tail = tailed.substr(std::string("x; stderr: ").size());
        EXPECT_TRUE(tail.starts_with("\u2026"));
        EXPECT_EQ(tail.size(), std::string("\u2026").size() + 800);
    }

    TEST(AcpClientConnection, CancelWritesANotificationForTheOpenSession)
    {
        IoThread io;
        PipeAgent agent(io);
        // Cancelling needs an agent session id; without one it fails and returns an error.
        auto none = io.run(acp_cancel(agent.client));
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message, "no session");
        agent.client->set_agent_session_id("s1");
        ASSERT_TRUE(io.run(acp_cancel(agent.client)));
        // The message has no id, as a JSON-RPC notification gets no answer.
        EXPECT_EQ(*agent.read_line(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
    }

    TEST(AcpClientConnection, WedgedAgentIsKilledAfterTheWriteTimeOut)
    {
        IoThread io;
        FakeClock clock;
        PipeAgent agent(io);
        agent.client->set_clock(clock.clock());
        agent.client->push_stderr_line("stuck");
        // Nobody reads the agent's input: fill the pipe, then one more write blocks.
        auto waiting = io.start(acp_request(agent.client, "waiting", json::object(), 3600));
        ASSERT_TRUE(agent.read_line());
        auto big = json { { "blob", std::string(1 << 20, 'x') } };
        auto blocked = io.start(agent.client->write_message(big));
        // Each write starts an 8-second sleep, the small request's and the big message's.
        // Advancing before the second exists would leave it waiting for good.
        ASSERT_TRUE(clock.wait_for_sleeps(8s, 2)); // the second write is under way
        EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
        clock.advance(9s);
        auto result = blocked.get();
        ASSERT_FALSE(result);
        // The blocked writer gets the bare message, while the request that was waiting gets the
        // same one with the stderr tail added.
        EXPECT_EQ(result.error().message, "stdin write timeout after 8s (agent may be wedged)");
        auto failed = waiting.get();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "stdin write timeout after 8s (agent may be wedged); stderr: stuck");
        EXPECT_FALSE(agent.client->alive());
        // Once the connection has been given up, further writes fail at once and do not wait out
        // another time-out.
        auto after = io.run(agent.client->write_message(json::object()));
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().message, "stdin closed");
    }

    TEST(AcpClientConnection, RequestTimesOutAndALateAnswerIsReportedNotDelivered)
    {
        IoThread io;
        FakeClock clock;
        PipeAgent agent(io);
        agent.client->set_clock(clock.clock());
        auto waiting = io.start(acp_request(agent.client, "slow", json::object(), 5));
        ASSERT_TRUE(agent.read_line());
        // Waits until the request's timer is set; a clock moved earlier would not count towards
        // it.
        ASSERT_TRUE(clock.wait_for_sleeps(5s, 1));
        clock.advance(6s);
        auto result = waiting.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "rpc timeout on slow (id=1) after 5s");
        EXPECT_EQ(result.error().code, Errc::timeout); // callers can tell a time-out from a refusal
        // Request 1 is already gone, so its late error has no caller to go to. It appears as an
        // AgentError event, classed as a quota problem and with the code added to its text.
        agent.write_line(
            { { "jsonrpc", "2.0" }, { "id", 1 }, { "error", { { "code", -32000 }, { "message", "quota gone" } } } });
        auto e = agent.next_event();
        ASSERT_TRUE(as<event::AgentError>(e));
        EXPECT_EQ(as<event::AgentError>(e)->error.code, SessionErrorCode::quota_exceeded);
        EXPECT_EQ(as<event::AgentError>(e)->error.message, "quota gone (code -32000)");
    }

} // namespace
} // namespace pelmor::acp::test
