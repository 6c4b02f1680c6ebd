#include "acp_client/mock_agent.hpp"

#include "acp_client/json_read.hpp"
#include "events.hpp"
#include "support/acp_harness.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace pelmor::acp::test {
namespace {

    using nlohmann::json;

    // The subscription is declared last because its callback uses the other members: they exist
    // before the first event can arrive and outlive the subscription on destruction.
    struct Recorder {
        std::mutex mutex;
        std::vector<json> streamed;
        EventSubscription subscription = subscribe_events([this](std::string_view name, json const& payload) {
            if (name != "session://stream")
                return;
            // Events may arrive on the I/O thread. The tests read the list without the lock, but
            // only after io.run has returned.
            std::lock_guard lock(mutex);
            streamed.push_back(payload);
        });
    };

    TEST(AcpClientMockAgent, ReplyIsStreamedInSixCharacterPieces)
    {
        Recorder recorder;
        IoThread io;
        std::vector<std::pair<std::string, bool>> applied;
        MockStream stream { "chat-1", "msg-1", "hi", std::chrono::milliseconds(1),
            std::make_shared<std::atomic<bool>>(false), {} };
        stream.apply = [&](std::string const& chunk, bool done) { applied.emplace_back(chunk, done); };
        io.run(mock_stream_task(stream));

        auto reply = mock_reply("hi");
        // The reply has 134 characters: 22 pieces of six make 132, and the 23rd carries the last
        // two and the done mark.
        ASSERT_EQ(recorder.streamed.size(), 23u);
        EXPECT_EQ(recorder.streamed.front()["text"], "Mock A");
        std::string joined;
        for (std::size_t i = 0; i < recorder.streamed.size(); ++i) {
            auto const& payload = recorder.streamed[i];
            auto text = payload["text"].get<std::string>();
            joined += text;
            bool last = i + 1 == recorder.streamed.size();
            EXPECT_EQ(payload["done"], last);
            EXPECT_EQ(payload["kind"], "assistant");
            EXPECT_EQ(payload["sessionId"], "chat-1");
            EXPECT_EQ(payload["messageId"], "msg-1");
            EXPECT_FALSE(payload.contains("thoughtPhase"));
            // Lengths are counted in characters, not bytes, since the reply quotes the prompt in
            // non-ASCII marks.
            if (!last)
                EXPECT_EQ(json_read::char_count(text), 6u);
            else
                EXPECT_EQ(json_read::char_count(text), 2u);
        }
        EXPECT_EQ(joined, reply);
        EXPECT_EQ(json_read::char_count(reply), 134u);
        EXPECT_EQ(applied.size(), 23u);
        EXPECT_TRUE(applied.back().second);
        EXPECT_NE(mock_reply("").find("\u00ab\u00bb"), std::string::npos);
    }

    TEST(AcpClientMockAgent, StopFlagEndsTheStreamWithAnEmptyDonePiece)
    {
        Recorder recorder;
        IoThread io;
        MockStream stream { "chat-1", "msg-1", "hi", std::chrono::milliseconds(1),
            std::make_shared<std::atomic<bool>>(false), {} };
        int pieces = 0;
        // A copy of the shared pointer, so the callback sets the very flag the running stream
        // looks at.
        auto stop = stream.stop;
        stream.apply = [&](std::string const&, bool) {
            if (++pieces == 3)
                stop->store(true);
        };
        io.run(mock_stream_task(stream));
        // The flag is set while the third piece is applied. That piece still goes out as not done,
        // and a fourth, empty one closes the stream, so listeners get their done mark after a stop
        // too.
        ASSERT_EQ(recorder.streamed.size(), 4u);
        EXPECT_EQ(recorder.streamed[3]["text"], "");
        EXPECT_EQ(recorder.streamed[3]["done"], true);
        EXPECT_EQ(recorder.streamed[2]["done"], false);
    }

} // namespace
} // namespace pelmor::acp::test
