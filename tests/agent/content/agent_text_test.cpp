/*
 * Checks text helpers at the points where bytes, Unicode scalar values and ASCII letters give
 * different answers, then a JSON pointer lookup on good and bad pointers. The inputs are literals,
 * and the tests share no state, so their order does not matter. Strings are compared byte for byte
 * as UTF-8.
 */
#include "agent/content/agent_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pelmor {
namespace {

    using namespace agent_text;

    TEST(AgentText, TrimsUnicodeWhiteSpaceOnly)
    {
        EXPECT_EQ(trim("\u3000\u00a0 a b\t\u2028"), "a b");
        EXPECT_EQ(trim("\u200b a"), "\u200b a"); // A zero-width space is not white space.
        EXPECT_EQ(trim(" \n "), "");
        EXPECT_EQ(trim(""), "");
        // The lone 0xff byte is not valid UTF-8, yet it is kept and the spaces on both sides still
        // go.
        EXPECT_EQ(trim(" \xff "), "\xff");
        EXPECT_TRUE(is_blank("\u0085\u205f"));
        EXPECT_EQ(first_word("git\u3000status"), "git");
        EXPECT_EQ(collapse_space(" a \u2003\n b "), "a b");
    }

    TEST(AgentText, CountsAndCutsScalarValues)
    {
        EXPECT_EQ(scalar_count("a€😀"), 3u);
        // The characters take 1, 3 and 4 bytes, so a limit of 2 keeps 4 bytes.
        EXPECT_EQ(clip_chars("a€😀", 2), "a€");
        EXPECT_EQ(clip_chars("ab", 5), "ab");
        // Invalid bytes count one each, and a cut never lands inside a valid sequence.
        EXPECT_EQ(scalar_count("\xe2\x82"), 2u);
        EXPECT_EQ(clip_chars("\xe2\x82\xac\xff", 1), "\xe2\x82\xac");
    }

    TEST(AgentText, FoldsOnlyAsciiLetters)
    {
        EXPECT_EQ(ascii_lower("ÄbC"), "Äbc");
        EXPECT_TRUE(ascii_iequals("Tool", "tOOL"));
        EXPECT_FALSE(ascii_iequals("Ä", "ä"));
        EXPECT_TRUE(ascii_iends_with("a.PNG", ".png"));
        // U+0130 lowercases to two scalar values, i and a combining dot, so the result can be
        // longer than the input.
        EXPECT_EQ(unicode_lower("ÄBC İ"), "äbc i̇");
    }

    TEST(AgentText, JsonPointerNeverThrows)
    {
        auto doc = nlohmann::json::parse(R"({"a":{"b/c":[10,{"~k":"v"}]},"s":" x "})");
        EXPECT_EQ(*json_at(doc, "/a/b~1c/0"), 10);
        EXPECT_EQ(string_at(doc, "/a/b~1c/1/~0k"), "v");
        EXPECT_EQ(nonempty_string_at(doc, "/s"), "x");
        EXPECT_EQ(json_at(doc, "/a/b~1c/2"), nullptr);
        // JSON pointer array indexes may not have a leading zero, so "01" does not mean element 1.
        EXPECT_EQ(json_at(doc, "/a/b~1c/01"), nullptr);
        EXPECT_EQ(json_at(doc, "/a/b~1c/-"), nullptr);
        EXPECT_EQ(json_at(doc, "/s/0"), nullptr);
        EXPECT_EQ(json_at(doc, "a"), nullptr);
        EXPECT_EQ(json_at(doc, ""), &doc);
        EXPECT_FALSE(string_at(doc, "/a"));
        EXPECT_FALSE(nonempty_string_at(nlohmann::json::parse(R"({"s":" "})"), "/s"));
    }

} // namespace
} // namespace pelmor
