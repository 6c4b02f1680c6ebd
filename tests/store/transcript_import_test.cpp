/*
 * Checks how a pasted or saved chat becomes a stored session. The table-driven part feeds text to
 * the parser alone and compares the messages or the start of the error. The later tests run the
 * whole import in a temporary store and look at the title, the project, the message times and the
 * session index. JSON arrays, JSON objects and marked-up text take different routes through the
 * parser, and so fail with different messages.
 */
#include "store/transcript_import.hpp"

#include "../store/store_test_home.hpp"
#include "store/messages.hpp"
#include "store/sessions_index.hpp"

#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::test;

using Messages = std::vector<ParsedTranscriptMessage>;

struct ImportCase {
    std::string_view name;
    std::string_view input;
    Messages expected;
    std::string_view error = {}; // a prefix of the error text when the import must fail
};

// Shared by the cases where neither JSON nor section markers yield anything, a broken JSON object
// included.
static constexpr std::string_view could_not_parse
    = "Could not parse transcript. Use JSON messages array or markdown ## User / ## Assistant sections.";

// Role names are matched loosely: HUMAN and me become user, AI and bot become assistant, and
// system messages are dropped. Content given as parts is joined by line breaks, so {"text":"a"},
// "b" and 3 give "a\nb". The first key present decides: role 5 is not replaced by author, nor a
// text under messages by conversation. A broken array reports the JSON error, while a broken
// object ends in the general one. In marked-up text, lines before the first marker are dropped,
// and headings that name no speaker stay in the content.
ImportCase const import_cases[] = {
    { "blank", " \n \n", {}, "empty transcript" },
    { "empty_array", "[]", {}, "JSON array had no user/assistant messages" },
    { "object_empty_messages", R"({"messages": []})", {}, "No user/assistant messages found in JSON" },
    { "object_without_lists", R"({"title": "x"})", {}, could_not_parse },
    { "broken_object", R"({"messages": [)", {}, could_not_parse },
    { "broken_array", R"([{"role": "user", "content": "hi"})", {}, "invalid JSON: " },
    { "array_strict_roles",
        R"([{"role":"HUMAN","content":"  hi  "},{"role":"system","content":"x"},["tool","y"],["AI","ok"]])",
        { { "user", "hi" }, { "assistant", "ok" } } },
    { "array_only_dropped", R"([{"role":"system","content":"x"}])", {}, "JSON array had no user/assistant messages" },
    { "array_lenient_parts", R"([{"role":"user","content":[{"text":"a"},"b",3]},{"author":"bot","text":"c"},7])",
        { { "user", "a\nb" }, { "assistant", "c" } } },
    { "array_lenient_role_not_text", R"([{"role":5,"author":"user","content":"x"},{"role":"user","content":1}])", {},
        "No user/assistant messages found in JSON" },
    { "object_conversation", R"({"conversation":[{"role":"me","message":"hi"}]})", { { "user", "hi" } } },
    { "object_messages_text_decides", R"({"messages":"no","conversation":[{"role":"user","content":"x"}]})", {},
        could_not_parse },
    { "markdown_sections", "## User\nhello\n\n## Assistant\nworld\n",
        { { "user", "hello" }, { "assistant", "world" } } },
    { "bold_and_level_one_headings", "**User:**\nq\n# Human\nr\n#### User\nkept\n",
        { { "user", "q" }, { "user", "r\n#### User\nkept" } } },
    { "text_before_marker_dropped", "intro\nUser:\nline\nAssistant: hello\n  more",
        { { "user", "line" }, { "assistant", "hello\n  more" } } },
    { "assistant_to_user_label", "## Assistant (to user)\nhi", { { "user", "hi" } } },
    { "two_user_sections_and_blank_one", "## User\na\n## User\nb\n## Assistant\n\n  \n",
        { { "user", "a" }, { "user", "b" } } },
    { "other_heading_kept_in_content", "## Assistant\nx\n## Summary\ny", { { "assistant", "x\n## Summary\ny" } } },
    { "crlf_lines", "User: a\r\nAssistant: b\r\n", { { "user", "a" }, { "assistant", "b" } } },
    { "no_markers", "just text", {}, could_not_parse },
};

class SessionImportParse : public ::testing::TestWithParam<ImportCase> { };

TEST_P(SessionImportParse, ReadsEachKindOfTranscript)
{
    auto const& c = GetParam();
    auto parsed = parse_transcript(c.input);
    // An empty error text marks a case that must succeed. Only a prefix is compared, because the
    // JSON library's own wording may follow it.
    if (!c.error.empty()) {
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().message.starts_with(c.error)) << parsed.error().message;
        return;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SessionImportParse, ::testing::ValuesIn(import_cases),
    [](auto const& info) { return std::string(info.param.name); });

TEST(SessionImport, StoresTheChatWithOneInstantForAllMessages)
{
    StoreHome home;
    // The first line of the user's text has 41 characters, one more than a title holds, so the
    // title is 40 of them plus an ellipsis. The stored message keeps its full text, and the
    // project id is trimmed.
    auto meta = import_transcript_text(
        "## User\n" + std::string(41, 'q') + "\nsecond line\n## Assistant\nanswer", std::nullopt, " p1 ");
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(meta->title, std::string(40, 'q') + "…");
    EXPECT_EQ(meta->project_id, "p1");
    auto messages = load_session_messages(meta->id);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, std::string(41, 'q') + "\nsecond line");
    // The transcript carries no times, so both messages share the session's own update time.
    EXPECT_EQ(messages[0].created_at, meta->updated_at);
    EXPECT_EQ(messages[1].created_at, meta->updated_at);
    EXPECT_FALSE(messages[1].attachments);
    // The index entry must equal the returned record field for field, or a reload would show a
    // different chat.
    EXPECT_EQ(load_sessions_index().front(), *meta);
}

TEST(SessionImport, Titles)
{
    StoreHome home;
    // Exactly 40 characters fit without an ellipsis.
    EXPECT_EQ(import_transcript_text("User: " + std::string(40, 'x'), std::nullopt, std::nullopt)->title,
        std::string(40, 'x'));
    // Without a user message there is no text to take a title from, so a fixed one is used. Below,
    // a blank title counts as not given, and a real one is trimmed.
    EXPECT_EQ(import_transcript_text("Assistant: only", std::nullopt, std::nullopt)->title, "Imported chat");
    EXPECT_EQ(import_transcript_text("User: hi", "   ", std::nullopt)->title, "hi");
    EXPECT_EQ(import_transcript_text("User: hi", " Named ", std::nullopt)->title, "Named");
}

TEST(SessionImport, FromAFileTitledByItsName)
{
    StoreHome home;
    // Only the last extension is removed, so the .v2 in the middle stays. A title passed in wins
    // over the file name.
    auto file = home.dir.path() / "Design notes.v2.md";
    write_file(file, "## User\nq\n## Assistant\na");
    auto meta = import_transcript_file(file, std::nullopt, std::nullopt);
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(meta->title, "Design notes.v2");
    EXPECT_EQ(import_transcript_file(file, "Given", std::nullopt)->title, "Given");
    EXPECT_TRUE(import_transcript_file(home.dir.path() / "missing.md", std::nullopt, std::nullopt)
                    .error()
                    .message.starts_with("read file: "));
    // The byte FF can't occur in UTF-8, so the import fails while reading, before the parser sees
    // the text.
    write_file(file, "User: \xFF");
    EXPECT_TRUE(import_transcript_file(file, std::nullopt, std::nullopt).error().message.starts_with("read file: "));
}
