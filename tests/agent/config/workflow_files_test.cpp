/*
 * Covers the workflow scripts from name to file: which names are accepted, which scripts a listing
 * shows when several folders hold the same name, and what creating one leaves on disk. Listing and
 * creating run in a CliToolHome world, with the user, project and agent home folders kept apart
 * below it. The name rules come back in both: creating cleans the name before it becomes a file
 * name, and the listing leaves out the reserved README.
 */
#include "agent/config/workflow_files.hpp"

#include "../data/cli_tool_world.hpp"
#include "foundation/app_paths/app_paths.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::write_file;

    TEST(WorkflowFiles, NameRules)
    {
        // Unlike skill names, these keep their letter case. The .rhai suffix is dropped first, in
        // any case, so "readme.rhai" meets the reserved name too. A single dot becomes a hyphen,
        // but two in a row or a slash are refused, not cleaned, and a leading underscore is
        // refused where a leading hyphen is trimmed. "one - two" ends up with one hyphen, and 96
        // characters is the longest name allowed.
        std::vector<std::pair<std::string, std::string>> cases {
            { "Deploy.RHAI", "Deploy" },
            { "my flow", "my-flow" },
            { "build.release", "build-release" },
            { "a__b", "a_b" },
            { "-x-", "x" },
            { "one - two", "one-two" },
            { "!!!", "invalid workflow name" },
            { "a..b", "invalid workflow name" },
            { "a/b", "invalid workflow name" },
            { "a\\b", "invalid workflow name" },
            { std::string(97, 'a'), "invalid workflow name" },
            { std::string(96, 'a'), std::string(96, 'a') },
            { "README", "reserved workflow name" },
            { "readme.rhai", "reserved workflow name" },
            { "_x", "invalid workflow name" },
            { "caf\xC3\xA9 tools", "caf-tools" },
        };
        for (auto const& [requested, expected] : cases) {
            auto got = validate_workflow_name(requested);
            EXPECT_EQ(got ? *got : got.error().message, expected) << requested;
        }
        // The predicate judges a name instead of repairing it: a leading hyphen, which the
        // cleaning above would trim, fails here, though outer blanks are still ignored.
        EXPECT_FALSE(is_valid_workflow_name("-x"));
        EXPECT_FALSE(is_valid_workflow_name(std::string(97, 'a')));
        EXPECT_TRUE(is_valid_workflow_name(" deploy_2 "));
    }

    TEST(WorkflowFiles, DiscoveryHidesByScopeAndSkipsNonScripts)
    {
        test::CliToolHome world;
        auto user = world.dir / "home" / ".dovu" / "workflows";
        auto project = world.dir / "project";
        auto agent_home = agent_home_dir("independent") / "workflows";
        // Two of these five are to be listed; the others are a reserved name, a hidden file and a
        // wrong extension.
        for (auto name : { "README.rhai", ".hidden.rhai", "notes.txt", "deploy.rhai", "Build.rhai" })
            write_file(user / name, "x");
        // A directory may carry the script extension as well, so the extension alone does not make
        // a workflow.
        fs::create_directories(user / "x.rhai");
        write_file(project / ".dovu" / "workflows" / "deploy.rhai", "project");
        // This differs from the user's Build just in its first letter and still counts as the same
        // name.
        write_file(agent_home / "build.rhai", "hidden by the user one");
        write_file(agent_home / "extra.rhai", "x");

        auto listing = discover_workflows("independent", project.string());
        std::vector<std::string> got;
        for (auto const& w : listing["workflows"])
            got.push_back(w["scope"].get<std::string>() + ":" + w["name"].get<std::string>());
        // The order is part of the check: project before user before agent home, which is also the
        // order in which one scope hides another. The user's deploy is missing because the project
        // has one.
        EXPECT_EQ(got, (std::vector<std::string> { "project:deploy", "user:Build", "agent_home:extra" }));
        EXPECT_EQ(listing["agentHomeDir"], agent_home.string());
        // A blank project path counts as no project and gives null, not a folder relative to the
        // working directory.
        EXPECT_TRUE(discover_workflows("independent", "  ")["projectDir"].is_null());
    }

    TEST(WorkflowFiles, CreateWritesTheScaffoldOnce)
    {
        test::CliToolHome world;
        // With no scope the script goes to the user's folder. The suffix given here is stripped
        // for the name and put back once for the file.
        auto made = create_workflow_file({ .name = "Release Flow.rhai" });
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ((*made)["name"], "Release-Flow");
        auto path = world.dir / "home" / ".dovu" / "workflows" / "Release-Flow.rhai";
        EXPECT_EQ((*made)["path"], path.string());
        auto text = test::read_file(path);
        // The start, the name entry and the end are pinned, so the middle of the scaffold can
        // change without breaking this test.
        EXPECT_TRUE(text.starts_with("// Workflow scaffold: Release-Flow\n"));
        EXPECT_NE(text.find("\n    name: \"Release-Flow\",\n"), std::string::npos);
        EXPECT_TRUE(text.ends_with("complete(#{ summary: \"template scaffold\", name: meta.name });\n"));

        // Different content is put in place so that an unwanted overwrite by the refused call
        // would show.
        write_file(path, "mine");
        EXPECT_EQ(create_workflow_file({ .name = "Release-Flow" }).error().message,
            "workflow already exists: " + path.string() + " (pass force to overwrite)");
        EXPECT_EQ(test::read_file(path), "mine");
        auto forced = create_workflow_file({ .name = "Release-Flow", .force = true });
        EXPECT_EQ((*forced)["overwritten"], true);

        auto project = world.dir / "project";
        // The scope is trimmed and lowercased before it is compared, and the result reports that
        // cleaned form.
        auto in_project = create_workflow_file({ .name = "p", .scope = " Project ", .project_path = project.string() });
        ASSERT_TRUE(in_project);
        EXPECT_EQ((*in_project)["scope"], "project");
        EXPECT_TRUE(fs::exists(project / ".dovu" / "workflows" / "p.rhai"));
        EXPECT_EQ(create_workflow_file({ .name = "p", .scope = "team" }).error().message, "unknown workflow scope: team");
    }

} // namespace
} // namespace pelmor
