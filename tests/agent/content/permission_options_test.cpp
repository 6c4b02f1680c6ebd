/*
 * Checks how a permission decision, an optional requested id, a list of options and a tool name
 * are turned into the one option id to answer with. The table drives the whole mapping, and the
 * later tests take the steps one at a time: the search for an option, the allow and reject
 * lookups, and the spelling rules. Options are written as JSON text and parsed for each check, so
 * no case can affect another. Many cases are about fallbacks, where no usable option is offered
 * and a fixed id is returned instead.
 */
#include "agent/content/permission_options.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace pelmor {
namespace {

    using nlohmann::json;

    // The options an ACP agent usually offers.
    char const* const standard_options = R"([
        {"optionId":"ao","name":"Allow","kind":"allow_once"},
        {"optionId":"aa","name":"Always","kind":"allow_always"},
        {"optionId":"ro","name":"Reject","kind":"reject_once"}])";

    struct MapCase {
        // Becomes the suffix of the GoogleTest name, so it must be unique in the table and hold
        // only letters, digits and underscores.
        char const* name;
        char const* decision;
        // nullopt means that no id was requested; a blank string is a separate input that must
        // lead to the same result as none.
        std::optional<char const*> requested;
        // JSON text. "null" and "{}" are not lists, while "[]" is a list with nothing in it.
        char const* options;
        char const* tool;
        char const* expected;
    };

    class PermissionOptionsMap : public ::testing::TestWithParam<MapCase> { };

    TEST_P(PermissionOptionsMap, MatchesTable)
    {
        auto const& c = GetParam();
        std::optional<std::string_view> requested;
        // The pointer is converted only when present, because a string_view cannot be built from a
        // missing value. It refers to a literal in the table, which outlives the call.
        if (c.requested)
            requested = *c.requested;
        EXPECT_EQ(map_permission_option_id(c.decision, requested, json::parse(c.options), c.tool), c.expected);
    }

    // Without a list, an always choice depends on the tool: "Run BASH" gives allow-always-command
    // and "Edit" gives always-allow. A request for always-allow does the same even when the
    // decision is allow_once. With a list, the always decision must be spelled exactly, so
    // "Allow_Always" ends at the one-time option "ao". In the two scan_stops cases the first
    // option has no id, which ends the search for the requested "ro"; deny then finds it by kind,
    // and the unknown decision returns the request as it came. A numeric optionId hides the id
    // beside it, leaving "r2".
    MapCase const map_cases[] = {
        { "allow_once_by_kind", "allow_once", std::nullopt, R"([{"optionId":"proceed-x1","kind":"allow_once"}])", "",
            "proceed-x1" },
        { "allow_once_empty_list", "allow_once", std::nullopt, "[]", "", "allow-once" },
        { "deny_empty_list", "deny", std::nullopt, "[]", "", "reject-once" },
        { "deny_standard", "deny", std::nullopt, standard_options, "", "ro" },
        { "allow_standard", "allow", std::nullopt, standard_options, "", "ao" },
        { "always_standard", "allow_for_session", std::nullopt, standard_options, "", "aa" },
        { "always_no_list_bash", "allow_always", std::nullopt, "null", "Run BASH", "allow-always-command" },
        { "always_no_list_mcp", "allow_always", std::nullopt, "null", "github_MCP", "allow-always-mcp" },
        { "always_no_list_webfetch", "allow_always", std::nullopt, "null", "WebFetch", "allow-always-domain" },
        { "always_no_list_other", "allow_always", std::nullopt, "null", "Edit", "always-allow" },
        { "requested_matched_by_token", "allow_once", "allow-once", R"([{"optionId":"allow_once"}])", "",
            "allow_once" },
        { "requested_matched_exactly", "whatever", " aa ", standard_options, "", "aa" },
        { "unknown_requested_gives_way_to_always", "allow_always", "nope", R"([{"optionId":"allow_always_x"}])", "",
            "allow_always_x" },
        { "unknown_requested_kept_for_unknown_decision", "custom", "  mine ", standard_options, "", "mine" },
        { "scan_stops_at_option_without_id", "deny", "ro", R"([{"name":"x"},{"optionId":"ro","kind":"reject_once"}])",
            "", "ro" },
        { "scan_stops_then_unknown_decision_keeps_request", "custom", "ro", R"([{"name":"x"},{"optionId":"ro"}])", "",
            "ro" },
        { "always_requested_without_list", "allow_once", "always-allow", "null", "bash", "allow-always-command" },
        { "always_requested_without_list_generic_tool", "allow_once", "always-allow", "null", "Edit", "always-allow" },
        { "requested_without_list_kept", "allow_once", "mine", "{}", "bash", "mine" },
        { "always_decision_any_case_without_list", " Allow_Always ", "mine", "null", "shell", "allow-always-command" },
        { "always_decision_is_exact_with_list", "Allow_Always", std::nullopt, standard_options, "", "ao" },
        { "blank_requested_is_absent", "deny", "   ", "[]", "", "reject-once" },
        { "no_decision_no_request", "", std::nullopt, standard_options, "", "ao" },
        { "always_by_kind_prefix", "allow_always", std::nullopt, R"([{"optionId":"z","kind":"allow_always_edits"}])",
            "", "z" },
        { "always_by_exact_id", "allow_always", std::nullopt, R"([{"optionId":"q"},{"id":"ALWAYS_ALLOW"}])", "",
            "ALWAYS_ALLOW" },
        { "always_id_found_by_token", "allow_always", std::nullopt, R"([{"optionId":"allow-always"}])", "",
            "allow-always" },
        { "always_falls_back_to_family", "allow_always", std::nullopt, R"([{"optionId":"ok"}])", "terminal",
            "allow-always-command" },
        { "optionId_of_other_type_hides_id", "deny", std::nullopt,
            R"([{"optionId":1,"id":"r","kind":"reject_once"},{"optionId":"r2","kind":"reject"}])", "", "r2" },
        // An option with an empty id can never be the answer: each pass goes on past it.
        { "empty_id_label_match_skipped", "deny", std::nullopt,
            R"([{"optionId":"ao","neme":"Allow once","kind":"allow_once"},{"optionId":"","label":"Reject"}])", "",
            "reject-once" },
        { "empty_id_kind_match_skipped", "deny", std::nullopt,
            R"([{"optionId":"","kind":"reject_once"},{"optionId":"r1","kind":"reject_once"}])", "", "r1" },
        { "empty_id_label_match_later_option_found", "allow_once", std::nullopt,
            R"([{"id":"","name":"Allow"},{"id":"yes","name":"allow it"}])", "", "yes" },
        { "empty_id_not_an_always_option", "allow_always", std::nullopt, R"([{"optionId":"","kind":"allow_always_x"}])",
            "bash", "allow-always-command" },
        { "empty_requested_id_not_matched_to_empty_option", "custom", "x", R"([{"optionId":""},{"optionId":"x"}])", "",
            "x" },
    };

    // GoogleTest takes the test name from this function; without it the cases would be numbered
    // and a failure harder to trace to its row.
    INSTANTIATE_TEST_SUITE_P(Cases, PermissionOptionsMap, ::testing::ValuesIn(map_cases),
        [](auto const& info) { return std::string(info.param.name); });

    TEST(PermissionOptionsFind, KindThenIdThenLabel)
    {
        // The options stand in reverse order of strength: label, id, kind. Getting "k" shows that
        // the whole list is searched by kind before any id is considered, so an earlier but weaker
        // match does not win.
        auto options = json::parse(R"([
            {"optionId":"by-label","name":"Allow Once please"},
            {"optionId":"allow_once"},
            {"optionId":"k","kind":"ALLOW-ONCE"}])");
        EXPECT_EQ(find_option_id(options, "allow_once"), "k");
        // The same check one level down: the id match in second place beats the label match in
        // first. It also shows that "allow_once" and "allowonce" count as equal.
        EXPECT_EQ(
            find_option_id(
                json::parse(R"([{"name":"Allow Once please","optionId":"l"},{"optionId":"allowonce"}])"), "allow_once"),
            "allowonce");
        EXPECT_EQ(find_option_id(json::parse(R"([{"name":"ALLOW ONCE","optionId":"l"}])"), "allow_once"), "l");
        EXPECT_EQ(find_option_id(json::parse(R"([{"label":"reject-always","optionId":"l"}])"), "reject_always"), "l");
        // A name of the wrong type is not skipped in favour of the label, so "deny" is not found
        // here.
        EXPECT_EQ(find_option_id(json::parse(R"([{"name":3,"label":"deny","optionId":"l"}])"), "deny"), std::nullopt);
        // A label needs only to contain the wanted words, not to equal them.
        EXPECT_EQ(find_option_id(json::parse(R"([{"name":"ÉTAPE allow","optionId":"l"}])"), "allow"), "l");
        // Labels are compared with Unicode lowercasing; ASCII folding alone would leave Ä and ä
        // different.
        EXPECT_EQ(find_option_id(json::parse(R"([{"label":"Ärger","optionId":"u"}])"), "äRGER"), "u");
        EXPECT_EQ(find_option_id(json::parse(R"({"optionId":"x"})"), "x"), std::nullopt);
        // The wanted text is made only of characters that normalising removes, and the empty token
        // left over matches nothing.
        EXPECT_EQ(find_option_id(json::parse(R"([{"optionId":"x"}])"), " -_ "), std::nullopt);
    }

    TEST(PermissionOptionsFind, KindMatchWithoutIdTriesNextForm)
    {
        // The first option has the right kind but no id to answer with, and the second has the
        // kind "allow", which is not "allow_once". The plain search therefore finds nothing, while
        // the allow lookup goes on to the shorter form and takes "plain-allow".
        auto options = json::parse(R"([{"kind":"allow_once","name":"x"},{"optionId":"plain-allow","kind":"allow"}])");
        EXPECT_EQ(find_option_id(options, "allow_once"), std::nullopt);
        EXPECT_EQ(allow_once_option_id(options), "plain-allow");
    }

    TEST(PermissionOptionsFind, AllowOnceFoundByWordsInName)
    {
        // The kind "permit" is no help, so the option is found by its name. Nothing in the list
        // rejects, so the reject lookup returns its fixed id.
        auto options = json::parse(R"([{"optionId":"yes-1","kind":"permit","name":"ALLOW once"}])");
        EXPECT_EQ(allow_once_option_id(options), "yes-1");
        EXPECT_EQ(reject_option_id(options), "reject-once");
    }

    TEST(PermissionOptionsToken, NormalisesSpelling)
    {
        EXPECT_EQ(normalize_option_token(" Allow_Always\t"), "allowalways");
        EXPECT_EQ(normalize_option_token("allow-always"), "allowalways");
        // No-break spaces are trimmed as well, and a separator at the end is dropped.
        EXPECT_EQ(normalize_option_token("\u00a0X-\u00a0"), "x");
        // The tool name is matched after trimming and without regard to case, as the padded
        // "Execute" shows.
        EXPECT_EQ(always_option_for_tool(" Execute "), "allow-always-command");
        EXPECT_EQ(always_option_for_tool("fetch"), "allow-always-domain");
        EXPECT_EQ(always_option_for_tool("use-tool"), "allow-always-mcp");
        EXPECT_EQ(always_option_for_tool(""), "always-allow");
    }

} // namespace
} // namespace pelmor
