/*
 * Lists the rules of an empty project, asks for the template and lists again, so the second
 * listing shows what the ensure step left behind.
 */
#include "commands/command_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    using RulesJson = nlohmann::json;

    TEST(ProjectRulesCommands, ListAndCreateTheTemplate)
    {
        test::TempDir project;
        AppHandle app;
        auto before = test::call_ok(app, "project_rules_list", RulesJson { { "projectPath", project.path().string() } });
        EXPECT_EQ(before["hasAgentsMd"], false);
        // The preferred path is answered even while hasAgentsMd is false.
        EXPECT_EQ(before["preferredAgentsPath"], "AGENTS.md");
        auto made = test::call_ok(app, "project_rules_ensure_template", RulesJson { { "projectPath", project.path().string() } });
        EXPECT_EQ(made["created"], true);
        auto after = test::call_ok(app, "project_rules_list", RulesJson { { "projectPath", project.path().string() } });
        EXPECT_EQ(after["rules"][0]["kind"], "agents_md");
        // A path of one blank is refused like an empty one.
        EXPECT_EQ(test::call_error(app, "project_rules_list", RulesJson { { "projectPath", " " } }), "empty project path");
    }

} // namespace
} // namespace pelmor
