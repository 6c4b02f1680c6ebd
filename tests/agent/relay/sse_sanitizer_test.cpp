#include "relay_stream_proxy/sse_sanitizer.hpp"

#include <gtest/gtest.h>

namespace pelmor::relay {
namespace {

    TEST(SseSanitizer, PayloadRules)
    {
        struct Case {
            char const* value;
            bool keep;
        };
        Case const cases[] = {
            { "", true },
            { "  [DONE]  ", true },
            { "not json {", true },
            { "{\"a\":1} trailing", true },
            { "[1,2]", true },
            { "{}", true },
            { "null", true },
            { R"({"x-opencode-type":"status","id":"s1"})", false },
            { R"({"type":"ping"})", false },
            { R"({"type":"ping","id":"p"})", false },
            { R"({"object":"chat.completion.chunk","id":"c","choices":[]})", true },
            { R"({"object":"chat.completion.chunk","id":null,"choices":[{}]})", false },
            { R"({"object":"chat.completion.chunk","choices":[{}]})", false },
            { R"({"id":"x","cost":"0.1"})", true },
            { R"({"cost":"0.1"})", false },
            { R"({"choices":[]})", false },
            { R"({"normalizedUsage":{}})", false },
            { R"({"id":7,"normalizedUsage":{}})", true },
            { R"({"type":"response.output_text.delta","delta":"a"})", false },
            { R"({"type":"response.output_text.delta","delta":"a","sequence_number":3})", true },
            { R"({"type":"response.ping"})", false },
            { R"({"type":"response.completed"})", true },
            { R"({"type":"response."})", true },
            { R"({"Type":"ping"})", true },
        };
        for (auto const& c : cases)
            EXPECT_EQ(keep_stream_payload(c.value), c.keep) << c.value;
    }

    TEST(SseSanitizer, EventRebuild)
    {
        struct Case {
            char const* event;
            char const* out;
        };
        Case const cases[] = {
            { "data:{\"id\":\"a\"}\n\n", "data: {\"id\":\"a\"}\n\n" },
            { "data: \t  [DONE]\n\n", "data: [DONE]\n\n" },
            { "data:\n\n", "data: \n\n" },
            { "data: x  \n\n", "data: x  \n\n" },
            { ": keep-alive comment\n\n", ": keep-alive comment\n\n" },
            { "event: ping\ndata: {\"type\":\"ping\"}\n\n", "" },
            { "data: {\"id\":\"a\"}\nid: 9\n\n", "id: 9\ndata: {\"id\":\"a\"}\n\n" },
            { "data: {\"cost\":1}\ndata: {\"id\":\"k\"}\n\n", "data: {\"id\":\"k\"}\n\n" },
            // JSON split over two lines: neither half is JSON, both pass.
            { "data: {\"cost\":\ndata: 1}\n\n", "data: {\"cost\":\ndata: 1}\n\n" },
            { "data\n\n", "data\n\n" },
            { "\n\n", "" },
            { "data: a\r\nid: 1\r\n\r\n", "id: 1\ndata: a\n\n" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(sanitize_sse_event(c.event), c.out) << c.event;
    }

    std::vector<std::string> run_stream(std::vector<std::string> const& chunks, std::size_t max = max_sse_event_bytes)
    {
        SseSanitizer sanitizer(max);
        std::vector<std::string> out;
        for (auto const& chunk : chunks)
            if (!sanitizer.feed(chunk, out))
                break;
        sanitizer.finish(out);
        return out;
    }

    TEST(SseSanitizer, StreamCuts)
    {
        // Two events in one chunk: two outputs, in order.
        EXPECT_EQ(run_stream({ "data: 1\n\ndata: 2\n\n" }), (std::vector<std::string> { "data: 1\n\n", "data: 2\n\n" }));
        // An event whose two line feeds arrive in different chunks goes out on the second.
        SseSanitizer sanitizer;
        std::vector<std::string> out;
        ASSERT_TRUE(sanitizer.feed("data: {\"id\":\"a\"}\n", out));
        EXPECT_TRUE(out.empty());
        ASSERT_TRUE(sanitizer.feed("\nda", out));
        EXPECT_EQ(out, std::vector<std::string> { "data: {\"id\":\"a\"}\n\n" });
        // A character of several bytes cut between chunks is decoded whole; a stray byte and a
        // cut character at the very end become U+FFFD.
        EXPECT_EQ(run_stream({ "data: \xE2\x82", "\xAC\n\n" }), std::vector<std::string> { "data: \xE2\x82\xAC\n\n" });
        EXPECT_EQ(run_stream({ "data: a\xFF" "b\n\n" }), std::vector<std::string> { "data: a\xEF\xBF\xBD" "b\n\n" });
        EXPECT_EQ(run_stream({ "data: a\xE2\x82" }), std::vector<std::string> { "data: a\xEF\xBF\xBD\n\n" });
        // CR LF line ends cut events like LF ones, also with the CR and the LF in different chunks.
        EXPECT_EQ(run_stream({ "data: {\"id\":\"1\"}\r\n\r", "\ndata: {\"cost\":1}\r\n\r\ndata: [DONE]\r\n\r\n" }),
            (std::vector<std::string> { "data: {\"id\":\"1\"}\n\n", "data: [DONE]\n\n" }));
        // The text after the last whole event is flushed at the end.
        EXPECT_EQ(run_stream({ "data: 1\n\ndata: part" }), (std::vector<std::string> { "data: 1\n\n", "data: part\n\n" }));
    }

    TEST(SseSanitizer, EventBeyondTheBoundEndsTheStream)
    {
        SseSanitizer sanitizer(64);
        std::vector<std::string> out;
        ASSERT_TRUE(sanitizer.feed("data: 1\n\n", out));
        EXPECT_FALSE(sanitizer.feed("data: " + std::string(100, 'y'), out));
        EXPECT_FALSE(sanitizer.feed("\n\n", out));
        sanitizer.finish(out);
        EXPECT_EQ(out, std::vector<std::string> { "data: 1\n\n" });
    }

    TEST(SseSanitizer, ByteByByteMatchesWhole)
    {
        std::string const stream = "event: ping\ndata: {\"type\":\"ping\"}\n\n: c\n\ndata:{\"id\":\"\xC3\xA9\"}\nid: 2\n\n"
                                   "data: {\"x-opencode-type\":1}\n\ndata: [DONE]\n\n";
        std::vector<std::string> pieces;
        for (char c : stream)
            pieces.emplace_back(1, c);
        auto whole = run_stream({ stream });
        EXPECT_EQ(run_stream(pieces), whole);
        EXPECT_EQ(whole,
            (std::vector<std::string> { ": c\n\n", "id: 2\ndata: {\"id\":\"\xC3\xA9\"}\n\n", "data: [DONE]\n\n" }));
        // The same stream with CR LF line ends, byte by byte: every CR arrives apart from its LF.
        std::vector<std::string> crlf_pieces;
        for (char c : stream) {
            if (c == '\n')
                crlf_pieces.emplace_back("\r");
            crlf_pieces.emplace_back(1, c);
        }
        EXPECT_EQ(run_stream(crlf_pieces), whole);
    }

} // namespace
} // namespace pelmor::relay
