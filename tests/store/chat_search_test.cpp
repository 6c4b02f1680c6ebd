/*
 * Checks the search through stored chats at two levels. match_chat_messages gets message text
 * directly, which shows the snippet and the count without any files. search_session_contents runs
 * on a temporary store, where an index and a messages.json for each session are written first, and
 * shows the order of hits, the limits and which sessions are passed over. The parameterized tables
 * run one test per row, so a failure names its row.
 */
#include "store/chat_search.hpp"

#include "../store/store_test_home.hpp"
#include "store/messages.hpp"
#include "store/sessions_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::test;

namespace {

// Goes through the store's own serializer, so the matcher reads text in the form the store writes.
// Ids count up from m0 in list order.
std::string messages_text(std::vector<std::pair<std::string, std::string>> const& items)
{
    std::vector<ChatMessageStored> list;
    int n = 0;
    for (auto const& [role, content] : items)
        list.push_back(make_message(fmt::format("m{}", n++), role, content));
    return serialize_message_list(list);
}

// The matcher takes the query already lowered, plus its byte length before lowering. The two
// lengths can differ: the Kelvin sign has three bytes and its lower case `k` has one. Nothing is
// trimmed here, so callers pass a query without outer blanks.
std::optional<ChatMatch> match(std::vector<std::pair<std::string, std::string>> const& items, std::string_view query)
{
    auto trimmed = std::string(query);
    return match_chat_messages(messages_text(items), unicode_lower(trimmed), trimmed.size());
}

} // namespace

struct SnippetCase {
    std::string_view name;
    std::string content;
    std::string query;
    std::string snippet;
};

// A snippet keeps up to 48 characters before the match and 64 after it, with `…` where text was
// cut, and 120 in all: of 130 `q`, 119 stay beside the ellipsis. Lengths are in characters, so the
// last row loses `汉字` and 12 of its 60 `x`. Runs of blanks and line breaks shrink to one space.
SnippetCase const snippet_cases[] = {
    { "short_context", "before MATCH after", "match", "before MATCH after" },
    { "long_before", std::string(100, 'b') + "KEY" + "tail", "key", "…" + std::string(48, 'b') + "KEYtail" },
    { "long_after", "head KEY" + std::string(100, 'a'), "key", "head KEY" + std::string(64, 'a') + "…" },
    { "whitespace_collapsed", "a\n\n  b\tKEY \r\n c", "key", "a b KEY c" },
    { "long_query", std::string(130, 'q'), std::string(130, 'q'), std::string(119, 'q') + "…" },
    { "unicode_case", "Ärger im ÄRGER", "ärger", "Ärger im ÄRGER" },
    { "characters_not_bytes", std::string("汉字") + std::string(60, 'x') + "KEY" + "尾", "key",
        "…" + std::string(48, 'x') + "KEY尾" },
};

class SessionSearchSnippet : public ::testing::TestWithParam<SnippetCase> { };

TEST_P(SessionSearchSnippet, ShowsContextInTheContentsOwnCase)
{
    auto const& c = GetParam();
    auto found = match({ { "user", c.content } }, c.query);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->snippet, c.snippet);
}

// GoogleTest makes this string part of the test's name, so row names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SessionSearchSnippet, ::testing::ValuesIn(snippet_cases),
    [](auto const& info) { return std::string(info.param.name); });

TEST(SessionSearchMatch, CountsMessagesOfUserAndAssistantOnly)
{
    // Three messages count: `key key`, once despite its two hits, then `a KEY` and `Key`. Roles
    // are compared by exact case, so `User` is left out, and the snippet comes from the first
    // message that counts, not from the tool message ahead of it.
    auto found = match({ { "tool", "key first" }, { "user", "key key" }, { "User", "key" }, { "system", "key" },
                           { "assistant", "a KEY" }, { "assistant", "" }, { "user", "none" }, { "user", "Key" } },
        "KEY");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->count, 3u);
    EXPECT_EQ(found->snippet, "key key");
    EXPECT_FALSE(match({ { "tool", "key" } }, "key"));
    EXPECT_FALSE(match_chat_messages("[{", "key", 3));
}

TEST(SessionSearch, WalksTheFirst200OfTheIndexInOrder)
{
    StoreHome home;
    std::vector<SessionMeta> index;
    for (int i = 0; i < 205; ++i) {
        // The times fall by one second per entry, from 00:05:00 for i = 0 to 00:04:59 for i = 1,
        // so index order and newest first agree.
        auto meta = make_session(fmt::format("s{:03}", i), fmt::format("T{}", i), false,
            fmt::format("2025-01-01T00:{:02}:{:02}Z", (300 - i) / 60, (300 - i) % 60));
        // The file of s001 still holds the needle; the archived flag alone must keep it out.
        meta.archived = i == 1;
        if (i == 4)
            meta.project_id = "p";
        index.push_back(meta);
        write_file(*session_dir(meta.id) / "messages.json", messages_text({ { "user", "has NEEDLE here" } }));
    }
    ASSERT_TRUE(save_sessions_index(index));
    write_file(*session_dir("s002") / "messages.json", "not json");
    write_file(*session_dir("s003") / "messages.json", "[" + std::string(2 * 1024 * 1024, ' ') + "]");

    // The blanks around the query are dropped and the limit of 500 is held to 50. With s001 to
    // s003 passed over, the second hit is s004.
    auto hits = search_session_contents("  needle ", 500);
    ASSERT_EQ(hits.size(), 50u);
    EXPECT_EQ(hits[0].id, "s000");
    EXPECT_EQ(hits[1].id, "s004");
    EXPECT_EQ(hits[1].project_id, "p");
    EXPECT_EQ(hits[1].match_count, 1u);
    EXPECT_EQ(hits[1].snippet, "has NEEDLE here");
    EXPECT_EQ(session_search_hit_to_json(hits[0]).dump(),
        R"({"id":"s000","title":"T0","snippet":"has NEEDLE here","matchCount":1,"updatedAt":"2025-01-01T00:05:00Z","archived":false})");
    EXPECT_NE(session_search_hit_to_json(hits[1]).dump().find(R"("title":"T4","projectId":"p","snippet")"),
        std::string::npos);

    // A limit of 0 is raised to 1, while a blank query finds nothing.
    EXPECT_EQ(search_session_contents("needle", 0).size(), 1u);
    EXPECT_TRUE(search_session_contents("   ", 10).empty());
    // The whole window: 200 entries less the archived, damaged and oversized ones.
    auto all = search_session_contents("needle", 50);
    // Fifty hits are s000 and then the 49 from s004 to s052.
    EXPECT_EQ(all.back().id, "s052");
    for (auto& meta : index)
        meta.archived = true;
    // Just the five entries past the first 200 are open now. They hold the needle, so an empty
    // result proves that archived entries use up places in the window.
    for (std::size_t i = 200; i < index.size(); ++i)
        index[i].archived = false;
    ASSERT_TRUE(save_sessions_index(index));
    EXPECT_TRUE(search_session_contents("needle", 50).empty());
}

TEST(SessionSearch, FileOfExactlyTwoMebibytesIsSearched)
{
    StoreHome home;
    ASSERT_TRUE(save_sessions_index({ make_session("exact"), make_session("over") }));
    auto text = messages_text({ { "user", "needle" } });
    // The closing bracket is taken off and put back behind the blanks: (n - 1) + (2 MiB - n) + 1
    // is exactly 2 MiB, and blanks between tokens keep the JSON valid.
    auto padded = text.substr(0, text.size() - 1) + std::string(2 * 1024 * 1024 - text.size(), ' ') + "]";
    ASSERT_EQ(padded.size(), 2u * 1024 * 1024);
    write_file(*session_dir("exact") / "messages.json", padded);
    // One more blank after the bracket is still valid JSON, so size alone rules this file out.
    write_file(*session_dir("over") / "messages.json", padded + " ");
    auto hits = search_session_contents("needle", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "exact");
}

struct HiddenMatchCase {
    std::string_view name;
    std::string_view content_json; // the content as it stands inside the file's JSON string
    std::string_view query;
};

constexpr HiddenMatchCase hidden_match_cases[] = {
    { "unicode_escape", R"(a \u004eeedle b)", "needle" },
    { "escaped_solidus", R"(see a\/b here)", "a/b" },
    { "kelvin_sign", "5 \xE2\x84\xAA", "5 k" },
    { "dotted_capital_i", "\xC4\xB0stanbul", "i" },
    { "non_ascii_query", "Straße", "STRASSE" },
};

class SessionSearchHiddenMatch : public ::testing::TestWithParam<HiddenMatchCase> { };

// Matches that do not stand in the file's bytes as the query does are still found.
TEST_P(SessionSearchHiddenMatch, IsFound)
{
    auto const& c = GetParam();
    StoreHome home;
    ASSERT_TRUE(save_sessions_index({ make_session("chat") }));
    write_file(*session_dir("chat") / "messages.json",
        std::string(R"([{"id":"m","role":"user","content":")") + std::string(c.content_json)
            + R"(","createdAt":"2025-01-01T00:00:00Z"}])");
    auto hits = search_session_contents(c.query, 5);
    auto lowered = unicode_lower(std::string(c.query));
    // Full case mapping can make "ß" and "ss" differ; the search only promises the same
    // mapping on both sides, so the non-ASCII row checks that nothing is lost by the
    // pre-check rather than a particular answer.
    if (c.name == "non_ascii_query") {
        // The matcher reads the same file without the search around it, and its answer sets the
        // number of hits to expect.
        auto direct = match_chat_messages(read_file(*session_dir("chat") / "messages.json"), lowered, c.query.size());
        EXPECT_EQ(hits.size(), direct ? 1u : 0u);
        return;
    }
    ASSERT_EQ(hits.size(), 1u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionSearchHiddenMatch, ::testing::ValuesIn(hidden_match_cases),
    [](auto const& info) { return std::string(info.param.name); });
