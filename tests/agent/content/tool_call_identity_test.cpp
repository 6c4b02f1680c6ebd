/*
 * Checks how a tool call update is reduced to a kind and a name, and how those become the titles
 * and step labels shown to a user. The first table runs the full resolution on JSON updates with
 * hints, and the second covers the mapping of kinds to families alone. The remaining tests cover
 * display titles, whitespace folding, the choice between two labels for one step, and the building
 * of a label. Labels are lines of text whose first line has the form tool_step|status|kind|title,
 * and the comparison of labels relies on that shape.
 */
#include "agent/content/tool_call_identity.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pelmor {
namespace {

    using nlohmann::json;

    // Builds an update that carries the tool name under the vendor's key in _meta. The name is
    // pasted in unescaped, so it must not contain quotes or backslashes.
    std::string vendor_tool(std::string const& name)
    {
        return R"({"_meta":{")" + std::string(agent_vendor_namespace) + R"(":{"tool":{"name":")" + name + R"("}}}})";
    }

    struct IdentityCase {
        char const* name;
        // A std::string rather than a literal, because some rows are put together at run time. One
        // row inserts a title at position 1, just after the opening brace, so the result is still
        // valid JSON.
        std::string update;
        // An empty hint means none, and the generic "Tool" also gives way to what the update says.
        char const* name_hint;
        char const* kind_hint;
        char const* kind;
        char const* resolved_name;
    };

    class ToolIdentityResolve : public ::testing::TestWithParam<IdentityCase> { };

    TEST_P(ToolIdentityResolve, MatchesTable)
    {
        auto const& c = GetParam();
        auto identity = resolve_tool_identity(json::parse(c.update), c.name_hint, c.kind_hint);
        EXPECT_EQ(identity.kind, c.kind);
        EXPECT_EQ(identity.name, c.resolved_name);
    }

    // The tool name "search" with the server "github" gives "github__search", and a name that
    // already has the prefix does not get it twice. A real hint such as "Read notes.md" beats
    // everything in the update, while a top-level toolName is used only when even the title is
    // missing. The kind "other" is worked out again from the name: "web_search" yields a family,
    // but "Bash" has none, so "OTHER" stays as written. Blank strings and values of the wrong type
    // count as absent, yet a numeric toolName still hides tool_name.
    IdentityCase const identity_cases[] = {
        { "mcp_server_prefixes_raw_name", R"({"rawInput":{"tool_name":"search"},"rawOutput":{"server_name":"github"}})",
            "Tool", "", "use_tool", "github__search" },
        { "mcp_raw_name_already_prefixed",
            R"({"rawInput":{"tool_name":"github__search"},"rawOutput":{"server_name":"github"}})", "Tool", "",
            "use_tool", "github__search" },
        { "server_from_second_member", R"({"rawOutput":{"tool_name":"q","server":"db"}})", "", "", "use_tool",
            "db__q" },
        { "raw_name_alone", R"({"rawOutput":{"tool_name":"  lookup "}})", "", "execute", "execute", "lookup" },
        { "vendor_search_tool", vendor_tool("SearchTool").insert(1, R"("title":"Tool",)"), "", "", "search_tool",
            "search_tool" },
        { "vendor_use_tool", vendor_tool("UseTool"), "", "", "use_tool", "use_tool" },
        { "vendor_other_name_unchanged", vendor_tool("Grep"), "", "", "grep", "Grep" },
        { "vendor_label_when_no_name",
            R"({"_meta":{")" + std::string(agent_vendor_namespace) + R"(":{"tool":{"label":"Lister"}}}})", "", "",
            "lister", "Lister" },
        { "variant_mapped", R"({"rawInput":{"variant":"UseTool"}})", "", "", "use_tool", "use_tool" },
        { "variant_lowercase_spelling_is_kept", R"({"rawInput":{"variant":"use_tool"}})", "", "", "use_tool",
            "use_tool" },
        { "query_names_a_tool_search", R"({"rawInput":{"query":"cats"}})", "", "", "search_tool",
            "Search tools: \"cats\"" },
        { "hint_wins_over_update", R"({"title":"x","rawInput":{"tool_name":"y"}})", "Read notes.md", "read", "read",
            "Read notes.md" },
        { "other_kind_rederived", "{}", "web_search", "other", "web_search", "web_search" },
        { "other_kind_without_family_stays", "{}", "Bash", "OTHER", "OTHER", "Bash" },
        { "empty_kind_mcp_name", "{}", "files__read", "", "use_tool", "files__read" },
        { "empty_kind_nothing_known", "{}", "Bash", "", "tool", "Bash" },
        { "fetch_kind_is_kept", "{}", "Fetch page", "fetch", "fetch", "Fetch page" },
        { "name_from_kind", "{}", "", "web_fetch", "web_fetch", "web fetch" },
        { "nothing_at_all", "null", "", "", "tool", "tool" },
        { "top_level_tool_name_is_last_resort", R"({"toolName":" Bash "})", "tool", "", "tool", "Bash" },
        { "title_beats_top_level_tool_name", R"({"toolName":"Bash","title":"Run ls"})", "", "", "tool", "Run ls" },
        { "tool_name_read_without_toolName", R"({"tool_name":"Edit"})", "", "", "tool", "Edit" },
        { "toolName_of_other_type_hides_tool_name", R"({"toolName":7,"tool_name":"Edit"})", "", "", "tool", "tool" },
        { "blank_members_are_absent", R"({"rawOutput":{"tool_name":"   "},"title":" "})", "", "", "tool", "tool" },
        { "wrong_types_are_absent", R"({"rawOutput":{"tool_name":3},"title":["x"],"rawInput":"text"})", "", "", "tool",
            "tool" },
    };

    INSTANTIATE_TEST_SUITE_P(Cases, ToolIdentityResolve, ::testing::ValuesIn(identity_cases),
        [](auto const& info) { return std::string(info.param.name); });

    struct KindCase {
        char const* kind;
        char const* name;
        // Empty when neither the kind nor the name leads to a family. A kind outside the known
        // families comes back trimmed with its case kept, as " Read " gives "Read".
        char const* family;
    };

    TEST(ToolIdentityCanonicalKind, MatchesTable)
    {
        KindCase const cases[] = {
            { "fetch", "x", "web_fetch" },
            { "", "Fetch: https://a", "web_fetch" },
            { "", "my_web_fetch", "web_fetch" },
            { " SEARCH ", "x", "web_search" },
            { "", "Web Search for cats", "web_search" },
            { "search_tool", "x", "search_tool" },
            { "", "Search tools: \"x\"", "search_tool" },
            { "use_tool", "x", "use_tool" },
            { "", "srv__tool", "use_tool" },
            { " Read ", "notes", "Read" },
            { "", "Bash", "" },
        };
        // The rows have no names, so the two inputs are printed to identify a failing one.
        for (auto const& c : cases)
            EXPECT_EQ(canonical_tool_kind(c.kind, c.name), c.family) << c.kind << " / " << c.name;
    }

    TEST(ToolIdentityDisplayTitle, GenericNamesGiveWayToTargetDetailOrKind)
    {
        EXPECT_EQ(tool_display_title("  Read   the\tfile ", "read", std::nullopt, std::nullopt), "Read the file");
        // Titles are cut to 240 characters.
        EXPECT_EQ(tool_display_title(std::string(300, 'a'), "read", std::nullopt, std::nullopt), std::string(240, 'a'));
        // A name that only repeats the kind tells the user nothing, so the target is shown
        // instead, then the detail, and last the kind with spaces for underscores.
        EXPECT_EQ(tool_display_title("web_fetch", "web_fetch", "detail", "https://t"), "https://t");
        EXPECT_EQ(tool_display_title("web_fetch", "web_fetch", "detail", std::nullopt), "detail");
        EXPECT_EQ(tool_display_title("web_fetch", "web_fetch", std::nullopt, std::nullopt), "web fetch");
        // Empty strings must act like missing values, or the title would come out blank.
        EXPECT_EQ(tool_display_title("web_fetch", "web_fetch", "", ""), "web fetch");
        EXPECT_EQ(tool_display_title("Tool", "TOOL", std::nullopt, std::nullopt), "Tool");
        EXPECT_EQ(tool_display_title("", "", std::nullopt, std::nullopt), "tool");
        EXPECT_EQ(tool_display_title("", "search_tool", std::nullopt, std::nullopt), "search tool");
    }

    TEST(ToolIdentityCollapse, CountsCharactersNotBytes)
    {
        EXPECT_EQ(collapse_and_clip("\u00a0a \u3000 b\n", 10), "a b");
        // Each é takes two bytes, so a limit of 2 keeps four bytes; a byte limit would return a
        // single letter.
        EXPECT_EQ(collapse_and_clip("ééé", 2), "éé");
        EXPECT_EQ(collapse_and_clip("", 5), "");
    }

    struct RicherCase {
        char const* name;
        std::string current;
        std::string candidate;
        // True when the candidate should replace the current label.
        bool richer;
    };

    TEST(ToolIdentityRicherLabel, MatchesTable)
    {
        // A label whose title starts with "tool" is weak and loses to a real title whatever their
        // lengths, so even "toolbox.md" gives way to "a". Otherwise the higher score wins and a
        // tie keeps the current label. Length counts one per character and a line feed adds 100:
        // 16 + 33 + 100 = 149 does not beat 150, but 16 + 35 + 100 = 151 does. The candidate with
        // a URL has only 60 characters, so it needs a bonus of more than 490 to beat 550.
        RicherCase const cases[] = {
            { "equal", "tool_step|completed|read|a", "tool_step|completed|read|a", false },
            { "real_title_beats_placeholder", "tool_step|completed|read|tool", "tool_step|completed|read|notes.md",
                true },
            { "placeholder_never_beats_real", "tool_step|completed|read|notes.md", "tool_step|completed|read|tool",
                false },
            { "placeholder_with_more_lines_is_weak", "tool_step|completed|read|notes.md",
                "tool_step|completed|read|tool\ninput:xxxxxxxxxxxxxxxxxxxxxxxxxxxx", false },
            { "tie_keeps_current", "tool_step|completed|read|aaaa", "tool_step|completed|read|bbbb", false },
            { "longer_wins", "tool_step|completed|read|aaaa", "tool_step|completed|read|aaaaa", true },
            { "current_with_tool_prefix_is_weak", "tool_step|completed|read|toolbox.md", "tool_step|x|r|a", true },
            { "tool_kind_candidate_is_not_weak", "tool_step|completed|tool|notes", "tool_step|completed|tool|notes2",
                true },
            { "url_outscores_length", std::string(550, 'x'),
                "tool_step|completed|fetch|https://" + std::string(26, 'y'), true },
            { "line_feed_adds_hundred", std::string(150, 'x'), "tool_step|c|k|t\n" + std::string(33, 'z'), false },
            { "line_feed_adds_hundred_enough", std::string(150, 'x'), "tool_step|c|k|t\n" + std::string(35, 'z'),
                true },
        };
        for (auto const& c : cases)
            EXPECT_EQ(is_richer_tool_label(c.current, c.candidate), c.richer) << c.name;
    }

    TEST(ToolIdentityStepLabel, BuildsOptionalLinesInOrder)
    {
        // The three missing values add no lines at all, not empty ones, and the title has its
        // whitespace folded.
        EXPECT_EQ(tool_step_label({ "completed", "read", "  Read  notes ", std::nullopt, std::nullopt, std::nullopt }),
            "tool_step|completed|read|Read notes");
        // The input line is marked with "input:" and folded to "ls -la". The line after it has the
        // same text but is still written, so repeated content is not merged.
        EXPECT_EQ(tool_step_label({ "failed", "Bash", "ls", "  ls\t-la ", "ls -la", "/tmp/x" }),
            "tool_step|failed|Bash|ls\ninput:ls -la\nls -la\n/tmp/x");
        // A blank input counts as missing, and the long text after it is cut from 500 to 400
        // characters.
        EXPECT_EQ(tool_step_label({ "completed", "k", "t", "   ", std::string(500, 'd'), std::nullopt }),
            "tool_step|completed|k|t\n" + std::string(400, 'd'));
        // The name serves as the kind of the label unless it is empty or the generic "tool" in any
        // case; then the resolved kind is used.
        EXPECT_EQ(tool_label_kind("Bash", "execute"), "Bash");
        EXPECT_EQ(tool_label_kind("TOOL", "execute"), "execute");
        EXPECT_EQ(tool_label_kind("", "use_tool"), "use_tool");
    }

} // namespace
} // namespace pelmor
