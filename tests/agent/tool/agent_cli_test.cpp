/*
 * Runs the tool lookup and the child runner against a fake tool, checking exact error texts,
 * trimmed output, the time-out and the environment a child sees. Each test first builds a
 * CliWorld, which points the home variables into a temporary folder, and then saves settings that
 * the following call has to pick up. The environment test works one level lower: echoed starts the
 * fake tool directly and hands back the working folder and variables it reports as JSON.
 */
#include "agent/tool/agent_cli.hpp"
#include "agent/tool/child_run.hpp"

#include "foundation/child_env/child_path.hpp"
#include "foundation/settings/settings.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    using test::ScopedEnv;
    using test::TempDir;

    // An application home whose settings name the agent tool, and a user home of its own.
    struct CliWorld {
        // Declared first because the guards below build their values from it; members are
        // destroyed in reverse order, so the guards end before the folder does.
        TempDir dir;
        ScopedEnv gui_home { "PELMOR_GUI_HOME", (dir / "app").string() };
        ScopedEnv home { "HOME", (dir / "home").string() };
        // Cleared so that HOME alone decides the user home; ChildEnvironmentPerRequest shows this
        // variable standing in when HOME is absent.
        ScopedEnv profile { "USERPROFILE", std::nullopt };
        ScopedEnv mode { "FAKE_AGENT_MODE", std::nullopt };
        // Saves a fresh AppSettings, so any other setting goes back to its default. A failed
        // ASSERT leaves only this function, not the test that called it.
        void use_cli(std::optional<std::string> path)
        {
            AppSettings settings;
            settings.manual_cli_path = std::move(path);
            ASSERT_TRUE(save_app_settings(settings));
        }
    };

    TEST(AgentCliRun, LocatesAndRunsTheTool)
    {
        CliWorld world;
        // Narrowed so that a tool installed on the developer's machine cannot be found and spoil
        // the "not found" case.
        ScopedEnv path("PATH", "/usr/bin:/bin");
        world.use_cli(std::nullopt);
        auto missing = run_agent_cli_with_timeout({ "--version" }, 10s);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message, "Pelmor CLI not found");

        // The blanks around the path show that a configured path is trimmed before it is used.
        world.use_cli("  " + test::fake_agent_tool().string() + " ");
        auto version = run_agent_cli_with_timeout({ "--version" }, 30s);
        ASSERT_TRUE(version) << version.error().message;
        EXPECT_EQ(version->stdout_text, "pelmor 0.9.0");
        EXPECT_TRUE(version->success);

        // A tool that starts and then fails still yields a value, with success false and its error
        // text trimmed; the error side is for runs that could not start or finish.
        auto failed = run_agent_cli_with_timeout({ "exit", "4", "  broken plugin  " }, 30s);
        ASSERT_TRUE(failed) << failed.error().message;
        EXPECT_FALSE(failed->success);
        EXPECT_EQ(failed->stderr_text, "broken plugin");
    }

    TEST(AgentCliRun, FoundInTheAgentToolsBinFolder)
    {
        CliWorld world;
        ScopedEnv path("PATH", "/usr/bin:/bin");
        world.use_cli(std::nullopt);
        fs::create_directories(world.dir / "home" / ".dovu" / "bin");
        fs::create_symlink(test::fake_agent_tool().string(), world.dir / "home" / ".dovu" / "bin" / "pelmor");
        // The link's own path is expected, not the target it resolves to.
        EXPECT_EQ(locate_agent_cli(), world.dir / "home" / ".dovu" / "bin" / "pelmor");
    }

    TEST(AgentCliRun, StartFailureAndTimeOut)
    {
        CliWorld world;
        test::write_file(world.dir / "broken-cli", "not a program");
        // Executable but in no program format, so the start itself fails, with error 8 (ENOEXEC),
        // rather than the permission check.
        fs::permissions(world.dir / "broken-cli", fs::perms::owner_all);
        world.use_cli((world.dir / "broken-cli").string());
        auto broken = run_agent_cli_with_timeout({ "--version" }, 10s);
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().message, "Failed to run dovu: Exec format error (os error 8)");

        world.use_cli(test::fake_agent_tool().string());
        auto pid_file = world.dir / "grandchild.pid";
        auto hung = run_agent_cli_with_timeout({ "hang", pid_file.string() }, 2s);
        ASSERT_FALSE(hung);
        EXPECT_EQ(hung.error().message, "dovu command timed out after 2s");
        // The run's whole process group is gone: nothing goes on working after the time-out.
        auto grandchild = std::stoi("0" + test::read_file(pid_file));
        // The "0" put in front turns an empty pid file into 0 instead of an exception from stoi,
        // while "01234" still reads as 1234. The test must stop at 0, since kill(0, 0) probes the
        // caller's own process group and would succeed.
        ASSERT_GT(grandchild, 0);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // Signal 0 sends nothing and only asks whether the process exists. The end of a killed
        // process is not immediate, hence the polling for up to five seconds.
        while (::kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
            // The state letter follows the name in parentheses, so ") Z" marks a zombie: already
            // dead, but still answering kill until it is reaped.
            auto stat = test::read_file("/proc/" + std::to_string(grandchild) + "/stat");
            if (stat.find(") Z") != std::string::npos)
                break;
            std::this_thread::sleep_for(10ms);
        }
        // Both conditions are tested again because the loop also ends when the deadline passes.
        EXPECT_TRUE(::kill(grandchild, 0) != 0
            || test::read_file("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") != std::string::npos);
    }

    // Takes the request by value and overwrites program and arguments, so callers fill in only the
    // fields under test. A failed run is recorded as a failure and gives null JSON.
    nlohmann::json echoed(ChildRunRequest request)
    {
        request.program = test::fake_agent_tool().string();
        request.arguments = { "echo" };
        auto run = run_child_to_completion(request, 30s);
        EXPECT_TRUE(run) << run.error().message;
        return run ? nlohmann::json::parse(run->stdout_bytes) : nlohmann::json();
    }

    TEST(AgentCliRun, ChildEnvironmentPerRequest)
    {
        CliWorld world;
        fs::create_directories(world.dir / "home" / ".pelmor");
        fs::create_directories(world.dir / "work");
        // Removed from the test's own environment, so a proxy seen in the child can only come from
        // the saved settings.
        ScopedEnv proxy_var("HTTPS_PROXY", std::nullopt);
        AppSettings settings;
        settings.proxy_mode = "manual";
        settings.proxy_url = "http://127.0.0.1:7890";
        ASSERT_TRUE(save_app_settings(settings));

        auto plain = echoed({ .working_folder = world.dir / "work" });
        // Both sides are made canonical because the temporary folder may be reached through a
        // symbolic link.
        EXPECT_EQ(fs::canonical(plain["cwd"].get<std::string>()), fs::canonical(world.dir / "work"));
        EXPECT_EQ(plain["env"]["PATH"], *augmented_child_path());
        EXPECT_FALSE(plain["env"].contains("PELMOR_HOME"));
        // A proxy in the settings is not enough: it reaches the child only when the request asks
        // for it, as the next request does.
        EXPECT_FALSE(plain["env"].contains("HTTPS_PROXY"));

        auto shared = echoed({ .agent_home_mode = "shared", .proxy = true });
        EXPECT_EQ(shared["env"]["PELMOR_HOME"], (world.dir / "home" / ".pelmor").string());
        EXPECT_EQ(shared["env"]["HTTPS_PROXY"], "http://127.0.0.1:7890");

        auto given = echoed({ .agent_home = "/srv/agent-home" });
        EXPECT_EQ(given["env"]["PELMOR_HOME"], "/srv/agent-home");

        {
            ScopedEnv no_home("HOME", std::nullopt);
            // Shadows the guard in CliWorld for this block. With HOME gone, set_home fills it from
            // USERPROFILE; without set_home the child gets no HOME.
            ScopedEnv profile("USERPROFILE", (world.dir / "home").string());
            EXPECT_EQ(echoed({ .set_home = true })["env"]["HOME"], (world.dir / "home").string());
            EXPECT_FALSE(echoed({})["env"].contains("HOME"));
        }
        EXPECT_EQ(echoed({ .set_home = true })["env"]["HOME"], (world.dir / "home").string()) << "an own HOME is kept";
    }

} // namespace
} // namespace pelmor
