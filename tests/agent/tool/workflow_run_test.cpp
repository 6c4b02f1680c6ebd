#include "agent/tool/workflow_run.hpp"

#include "../data/cli_tool_world.hpp"
#include "support/event_recorder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    using test::ScopedEnv;

    bool workflow_pid_gone(int pid)
    {
        return test::eventually([pid] { return ::kill(pid, 0) != 0; }, 10s);
    }

    std::vector<nlohmann::json> run_events(test::EventRecorder& recorder, std::size_t from)
    {
        std::vector<nlohmann::json> out;
        auto all = recorder.all();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].first == "workflows://run-progress")
                out.push_back(all[i].second);
        return out;
    }

    // How runs end, with the fake tool playing each outcome.
    TEST(WorkflowRun, OutcomeTable)
    {
        test::CliToolHome world;
        world.use_fake_tool();
        ScopedEnv mode("FAKE_AGENT_MODE", "workflow");
        struct Case {
            std::string run;
            std::string reason;
            std::optional<std::string> log;
        };
        std::vector<Case> cases {
            { "ok", "ok", "workflow ran: 2 steps\n--- stderr ---\nnote: budget 1" },
            { "exit:4", "nonzero_exit", "workflow failed" },
            { "silent-fail", "spawn_failed", std::nullopt },
            { "empty", "empty", std::nullopt },
            { "badutf8", "ok", "before\nbad \xEF\xBF\xBD\xEF\xBF\xBD line\nafter" },
        };
        test::EventRecorder recorder(true);
        for (auto const& c : cases) {
            ScopedEnv run("FAKE_WORKFLOW", c.run);
            auto mark = recorder.mark();
            auto result = run_workflow_headless({ .name = " deploy ", .mode = " RUN " });
            EXPECT_EQ(result["reason"], c.reason) << c.run;
            EXPECT_EQ(result["ok"], c.reason == "ok");
            EXPECT_EQ(result["workflowName"], "deploy");
            EXPECT_EQ(result["mode"], "launch");
            EXPECT_EQ(result["invokePath"], "headless_workflow_tool");
            EXPECT_EQ(result["cliPath"], test::fake_agent_tool().string());
            EXPECT_EQ(result["log"], c.log ? nlohmann::json(*c.log) : nlohmann::json(nullptr)) << c.run;
            auto events = run_events(recorder, mark);
            ASSERT_GE(events.size(), 2u) << c.run;
            EXPECT_EQ(events.front()["line"], "starting headless workflow tool\xE2\x80\xA6");
            if (c.reason == "ok")
                EXPECT_EQ(events.back()["line"], "finished ok");
        }
    }

    TEST(WorkflowRun, ArgumentsFolderAndRedaction)
    {
        test::CliToolHome world;
        world.use_fake_tool();
        ScopedEnv mode("FAKE_AGENT_MODE", "workflow");
        auto seen = world.dir / "args.json";
        ScopedEnv record("FAKE_WORKFLOW_ARGS", seen.string());
        ScopedEnv run("FAKE_WORKFLOW", "secret");
        auto file = world.dir / "file.txt";
        test::write_file(file, "x");
        test::EventRecorder recorder;
        auto result = run_workflow_headless({ .name = "deploy", .project_path = file.string() });
        EXPECT_EQ(result["mode"], "validate");
        auto log = result["log"].get<std::string>();
        EXPECT_EQ(log.find("sk-ant-abcdefghijklmnop"), std::string::npos) << log;
        for (auto const& e : run_events(recorder, 0))
            EXPECT_EQ(e["line"].get<std::string>().find("sk-ant-abcdefghijklmnop"), std::string::npos);
        auto args = nlohmann::json::parse(test::read_file(seen));
        EXPECT_EQ(fs::path(args["cwd"].get<std::string>()), fs::canonical(fs::temp_directory_path()));
        ASSERT_EQ(args["args"].size(), 9u);
        EXPECT_EQ(args["args"][0], "-p");
        EXPECT_EQ(args["args"][1], workflow_run_prompt("deploy", "validate"));
        EXPECT_EQ(args["args"][4], "4");
        EXPECT_NE(workflow_run_prompt("deploy", "validate").find("\n- name: \"deploy\"\n- validate_only: true\n- agent_budget: 1\n"),
            std::string::npos);

        EXPECT_EQ(workflow_run_limit_ms(0, "validate"), 5000u);
        EXPECT_EQ(workflow_run_limit_ms(1000000000000ull, "launch"), 300000u);
        EXPECT_EQ(workflow_run_limit_ms(std::nullopt, "launch"), 180000u);

        auto mark = recorder.mark();
        for (auto bad : { std::string(97, 'a'), std::string("a/b"), std::string("..x"), std::string("-x") })
            EXPECT_EQ(run_workflow_headless({ .name = bad })["reason"], "invalid_name");
        EXPECT_TRUE(run_events(recorder, mark).empty());
    }

    // At the limit the whole group goes, a helper holding the pipes included; a flood of
    // output on both streams is drained and capped, never mistaken for a hang.
    TEST(WorkflowRun, LimitEndsTheGroupAndFloodsAreCapped)
    {
        test::CliToolHome world;
        world.use_fake_tool();
        ScopedEnv mode("FAKE_AGENT_MODE", "workflow");
        {
            ScopedEnv run("FAKE_WORKFLOW", "sleep");
            auto result = run_workflow_headless({ .name = "slow", .timeout_ms = 0 });
            EXPECT_EQ(result["reason"], "timeout");
            EXPECT_EQ(result["log"], "started");
            EXPECT_GE(result["durationMs"].get<std::uint64_t>(), 5000u);
        }
        {
            auto pid_file = world.dir / "helper.pid";
            ScopedEnv run("FAKE_WORKFLOW", "grandchild");
            ScopedEnv pid("FAKE_WORKFLOW_PID", pid_file.string());
            auto result = run_workflow_headless({ .name = "helper", .timeout_ms = 5000 });
            EXPECT_EQ(result["reason"], "ok") << result.dump();
            auto helper = std::stoi(test::read_file(pid_file));
            EXPECT_TRUE(workflow_pid_gone(helper));
        }
        {
            ScopedEnv run("FAKE_WORKFLOW", "flood");
            auto result = run_workflow_headless({ .name = "flood", .timeout_ms = 60000 });
            EXPECT_EQ(result["reason"], "ok");
            EXPECT_EQ(result["truncated"], true);
            EXPECT_EQ(result["log"].get<std::string>().size(), 3999u + 3u);
        }
        EXPECT_EQ(test::child_process_count(), 0u);
    }

    // A line on standard error reaches the page while the tool still runs: the tool waits for a
    // file that only the listener of that line creates.
    TEST(WorkflowRun, StandardErrorReachesThePageWhileTheToolRuns)
    {
        test::CliToolHome world;
        world.use_fake_tool();
        ScopedEnv mode("FAKE_AGENT_MODE", "workflow");
        ScopedEnv run("FAKE_WORKFLOW", "gate");
        auto gate = world.dir / "gate";
        ScopedEnv gate_env("FAKE_WORKFLOW_GATE", gate.string());
        test::EventRecorder recorder(true);
        auto opener = subscribe_events([&](std::string_view name, nlohmann::json const& payload) {
            if (name == "workflows://run-progress" && payload.value("kind", "") == "stderr")
                test::write_file(gate, "open");
        });
        auto result = run_workflow_headless({ .name = "deploy", .timeout_ms = 120000 });
        EXPECT_EQ(result["reason"], "ok");
        EXPECT_EQ(result["log"], "gate opened\n--- stderr ---\nwaiting for the log");
        std::vector<std::string> kinds;
        for (auto const& e : run_events(recorder, 0))
            kinds.push_back(e["kind"].get<std::string>() + ":" + e["line"].get<std::string>());
        EXPECT_EQ(kinds, (std::vector<std::string> { "status:starting headless workflow tool\xE2\x80\xA6",
                             "stderr:waiting for the log", "stdout:gate opened", "status:finished ok" }));
    }

    TEST(WorkflowRun, WithoutTheToolItSaysSo)
    {
        test::CliToolHome world;
        AppSettings settings;
        settings.manual_cli_path = (world.dir / "nowhere" / "pelmor").string();
        ASSERT_TRUE(save_app_settings(settings));
        ScopedEnv path("PATH", (world.dir / "empty-bin").string());
        auto result = run_workflow_headless({ .name = "deploy" }, false);
        EXPECT_EQ(result["reason"], "cli_missing");
        EXPECT_TRUE(result["cliPath"].is_null());
    }

} // namespace
} // namespace pelmor
