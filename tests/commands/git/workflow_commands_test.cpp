/*
 * Drives the workflow and agent commands through the dispatcher inside a temporary tool home.
 * Later steps build on what earlier ones made: a created workflow is listed and then run, a
 * scaffolded agent is scaffolded again and listed.
 */
#include "../../agent/data/cli_tool_world.hpp"
#include "commands/command_call.hpp"
#include "support/event_recorder.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    using WorkflowJson = nlohmann::json;
    using test::call_error;
    using test::call_ok;

    TEST(WorkflowCommands, CreateListAndRunWithProgress)
    {
        test::CliToolHome world;
        world.use_fake_tool();
        test::ScopedEnv mode("FAKE_AGENT_MODE", "workflow");
        AppHandle app;
        // The answer drops the .rhai ending, and the run below finds the workflow by the bare
        // name.
        auto made = call_ok(app, "workflows_create", WorkflowJson { { "name", "deploy.rhai" } });
        EXPECT_EQ(made["name"], "deploy");
        // A projectPath of blanks counts as no project, hence the null projectDir.
        auto listed = call_ok(app, "workflows_list", WorkflowJson { { "projectPath", "  " } });
        ASSERT_EQ(listed["workflows"].size(), 1u);
        EXPECT_TRUE(listed["projectDir"].is_null());

        // The recorder must be listening before the run starts, or progress lines sent during the
        // call would be lost.
        test::EventRecorder recorder(true);
        // An empty mode falls back to validate.
        auto ran = call_ok(app, "workflows_run", WorkflowJson { { "name", "deploy" }, { "mode", "" } });
        EXPECT_EQ(ran["reason"], "ok");
        EXPECT_EQ(ran["mode"], "validate");
        auto line = recorder.wait_for("workflows://run-progress", [](auto const& p) { return p["kind"] == "stdout"; });
        EXPECT_EQ(line["line"], "workflow ran: 2 steps");
        EXPECT_EQ(recorder.wait_for("workflows://run-progress", [](auto const& p) { return p["kind"] == "stderr"; })["line"],
            "note: budget 1");
    }

    TEST(WorkflowCommands, AgentScaffoldAndListing)
    {
        test::CliToolHome world;
        AppHandle app;
        auto made = call_ok(app, "agents_scaffold", WorkflowJson { { "name", "code reviewer" } });
        EXPECT_EQ(made["name"], "code-reviewer");
        // rfind with position 0 is a prefix test: the text after the colon is left open.
        EXPECT_EQ(call_error(app, "agents_scaffold", WorkflowJson { { "name", "code reviewer" } }).rfind("agent already exists: ", 0), 0u);
        auto listed = call_ok(app, "agents_list", WorkflowJson::object());
        ASSERT_EQ(listed["agents"].size(), 1u);
        EXPECT_EQ(listed["agents"][0]["name"], "code-reviewer");
        auto catalog = call_ok(app, "agents_catalog", WorkflowJson::object());
        EXPECT_EQ(catalog["agents"].size(), 4u);
    }

} // namespace
} // namespace pelmor
