/*
 * Tests for two things settled when a session is launched: which model id it gets and which rules
 * text is sent along. For the model, each table row writes a config.toml into a temporary home and
 * compares what resolve_session_model_id makes of the requested id. For the rules, the composed
 * text is compared with the user's part, the citation rules and the optional auxiliary rules
 * joined in that order.
 */
#include "agent/launch/launch_additions.hpp"

#include "agent/config/providers.hpp"
#include "agent/launch/launch.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    using test::ScopedEnv;
    using test::TempDir;

    // A custom provider table named by the [models] default makes the custom route.
    constexpr std::string_view custom_config = R"([models]
default = "my-model"

[model.my-model]
base_url = "https://relay.example/v1"

[model.other-provider]
base_url = "https://other.example/v1"
)";

    // The same tables with the default on an official model: the official route.
    constexpr std::string_view official_config = R"([models]
default = "pelmor-2.1"

[model.other-provider]
base_url = "https://other.example/v1"

[model.no-url]
model = "x"
)";

    // One row: the text of config.toml, the id asked for and the id expected. The views point to
    // string literals, which last for the whole program.
    struct ModelCase {
        std::string_view name;
        std::string_view config;
        std::string_view requested;
        std::string_view expected;
    };

    // On the official route the bare family word matches in any case, but the prefixes "dovu-" and
    // "dovu_" just in lower case, so "Dovu-4" is kept as it is. The id of a table with a base_url
    // gives the default model, while a table without one is no provider and its id is kept.
    constexpr ModelCase model_cases[] = {
        { "custom_route_wins_over_any_id", custom_config, "some-model", "my-model" },
        { "custom_route_wins_over_empty", custom_config, "", "my-model" },
        { "empty_is_official", official_config, "", "pelmor-2.1" },
        { "blank_is_official", official_config, "  \t", "pelmor-2.1" },
        { "family_upper", official_config, "DOVU", "pelmor-2.1" },
        { "family_mixed", official_config, "Dovu", "pelmor-2.1" },
        { "family_dash", official_config, "dovu-4", "pelmor-2.1" },
        { "family_underscore", official_config, "dovu_fast", "pelmor-2.1" },
        { "prefix_is_case_sensitive", official_config, "Dovu-4", "Dovu-4" },
        { "trimmed", official_config, "  gpt-x  ", "gpt-x" },
        { "provider_table_id", official_config, "other-provider", "pelmor-2.1" },
        { "table_without_url_is_no_provider", official_config, "no-url", "no-url" },
        { "no_config_file", "", "gpt-x", "gpt-x" },
    };

    class SessionLaunchModelId : public ::testing::TestWithParam<ModelCase> { };

    TEST_P(SessionLaunchModelId, MatchesTable)
    {
        auto const& c = GetParam();
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        // A row with an empty config leaves the home without any file, which is a different case
        // from an empty file.
        if (!c.config.empty())
            test::write_file(home / "agent-home" / "config.toml", std::string(c.config));
        EXPECT_EQ(resolve_session_model_id(c.requested), c.expected);
    }

    // The row name becomes part of the test name, so it has to be unique and made of letters,
    // digits and underscores.
    INSTANTIATE_TEST_SUITE_P(Cases, SessionLaunchModelId, ::testing::ValuesIn(model_cases),
        [](auto const& info) { return std::string(info.param.name); });

    TEST(SessionLaunchRules, BlankCustomDefaultIsNoCustomRoute)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        // The table under the quoted blank key does match the default and has a base_url, so
        // blankness alone rules out the custom route.
        test::write_file(home / "agent-home" / "config.toml",
            "[models]\ndefault = \"  \"\n\n[model.\"  \"]\nbase_url = \"https://x\"\n");
        EXPECT_EQ(custom_route_provider_id(), std::nullopt);
        EXPECT_EQ(resolve_session_model_id("gpt-x"), "gpt-x");
    }

    TEST(SessionLaunchRules, ComposedInOrderWithOneEmptyLineBetween)
    {
        auto const citation = std::string(path_citation_rules());
        EXPECT_TRUE(citation.starts_with("Path citations (Pelmor GUI UI):\n- Local media"));
        EXPECT_TRUE(citation.ends_with("- Do not invent paths that do not exist on disk."));
        auto const aux = std::string(official_aux_rules());
        EXPECT_TRUE(aux.starts_with("Official-aux MCP (server name: official-aux) is the PRIMARY toolbox"));
        EXPECT_NE(aux.find("\n  Text-only relays (DeepSeek etc.) crash with"), std::string::npos);
        EXPECT_TRUE(aux.ends_with("then use_tool. Never busy-wait."));

        // Blank user rules count as absent: the text begins directly with the citation rules and
        // has no empty line in front.
        EXPECT_EQ(compose_session_rules(std::string_view("   "), false), citation);
        EXPECT_EQ(compose_session_rules(std::nullopt, false), citation);
        // The user's text is trimmed before joining; otherwise its own line feed would add to the
        // empty line between the parts.
        EXPECT_EQ(compose_session_rules(std::string_view("  Answer in French.\n"), true),
            "Answer in French.\n\n" + citation + "\n\n" + aux);
        EXPECT_EQ(compose_session_rules(std::string_view("Be brief."), false), "Be brief.\n\n" + citation);
    }

} // namespace
} // namespace pelmor
