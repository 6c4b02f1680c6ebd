/*
 * Tests for trying out one hook script and for listing the hook folders. The fixture points HOME
 * at a temporary folder and gives each test a user hook folder and a project hook folder; scripts
 * are written there and go through run_hook_test with the roots from hook_roots. The tests cover
 * refusals made before a child starts, the choice of interpreter, caps on input and output, and
 * the end of the script's whole process group. To check the last, scripts write a child's process
 * id to a file, which process_alive then polls.
 */
#include "agent/extensions/hooks.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::ScopedEnv;

    // Whether a process of that id runs (a zombie left for its reaper does not count).
    bool runs_now(int pid)
    {
        // Signal 0 delivers nothing; the call just reports whether the id can be signalled.
        if (::kill(pid, 0) != 0)
            return false;
        std::string all;
        try {
            // A stream that cannot be opened does not throw by default but leaves the text empty,
            // which counts as running below. The next poll in process_alive then gets the real
            // answer from kill.
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            all.assign(std::istreambuf_iterator<char>(stat), {});
        } catch (std::exception const&) {
            return false; // gone between the check and the read
        }
        // The command name stands in parentheses and may hold spaces or a ')' of its own, so the
        // search starts from the end. The state letter comes two places later: in "12 (sh) Z 1"
        // the ')' is at 5 and the 'Z' at 7.
        auto close = all.rfind(')');
        return close == std::string::npos || all.size() < close + 3 || all[close + 2] != 'Z';
    }

    // Whether the process still runs once a killed one has had time to go (a kill lands a little
    // after it is sent on a loaded machine).
    bool process_alive(std::string const& pid_text)
    {
        auto pid = std::stoi(pid_text);
        // Ten seconds is well below the 30 that the scripts' children sleep, so a child that was
        // not killed cannot pass by ending on its own.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (runs_now(pid)) {
            if (std::chrono::steady_clock::now() > until)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    struct HookRuns : ::testing::Test {
        test::TempDir home;
        test::TempDir project;
        // The initialisers of this and the following members read home and project, so those two
        // have to stay declared above them.
        ScopedEnv user_home { "HOME", home.path().string() };
        ScopedEnv profile { "USERPROFILE", std::nullopt };
        fs::path user = home.path() / ".dovu" / "hooks";
        fs::path project_hooks = project.path() / ".dovu" / "hooks";

        void SetUp() override
        {
            // The nested folder serves three tests: as a directory that is refused as a script, as
            // a place for a script below the top level, and as a row in the listing.
            fs::create_directories(user / "nested");
            fs::create_directories(project_hooks);
        }

        fs::path script(fs::path const& path, std::string const& text)
        {
            test::write_file(path, text);
            return path;
        }

        // The project folder becomes a root just when with_project is set; without it a project
        // script counts as lying outside the hook folders.
        HookTestResult run(fs::path const& path, std::optional<std::string> stdin_json = std::nullopt,
            std::optional<std::uint64_t> timeout = std::nullopt, bool with_project = false)
        {
            auto roots = hook_roots(with_project ? std::optional<std::string>(project.path().string()) : std::nullopt);
            return run_hook_test(path.string(), roots, stdin_json, timeout);
        }
    };

    TEST_F(HookRuns, RefusalsComeBackBeforeAnyChildStarts)
    {
        auto good = script(user / "ok.sh", "exit 0\n");
        fs::create_directories(home.path() / ".dovu" / "hooks-old");
        // The name "hooks-old" begins with "hooks", so a check that compared paths as plain text
        // prefixes would wrongly let this script in.
        auto sibling = script(home.path() / ".dovu" / "hooks-old" / "x.sh", "exit 0\n");
        auto outside = script(home.path() / "outside.sh", "exit 0\n");
        // Three links inside the hook folder: one to a directory, one to a real script outside,
        // and one whose target does not exist. Each has to be judged by what it leads to, not by
        // where the link lies.
        fs::create_symlink(home.path(), user / "to-folder");
        fs::create_symlink(outside, user / "link-out.sh");
        fs::create_symlink(user / "gone.sh", user / "dangling.sh");
        auto in_project = script(project_hooks / "p.sh", "exit 0\n");

        struct Case {
            std::string path;
            std::optional<std::string> stdin_json;
            char const* reason;
            char const* message_start;
        } const cases[] = {
            { good.string(), std::string(32769, ' '), "stdin_too_large", "stdin exceeds 32768 byte limit (got 32769)" },
            { good.string(), std::string("{} {}"), "invalid_json", "stdin is not valid JSON: " },
            { "  ", std::nullopt, "empty_path", "path is required" },
            { good.string() + std::string(1, '\0') + "x", std::nullopt, "invalid_path", "path contains NUL" },
            { "hooks/ok.sh", std::nullopt, "path_not_absolute", "hook try-run requires an absolute path" },
            { (user / "missing.sh").string(), std::nullopt, "not_found", "path not found: " },
            { (user / "dangling.sh").string(), std::nullopt, "not_found", "path not found: " },
            { (user / "nested").string(), std::nullopt, "not_a_file", "path is a directory, not a script" },
            { (user / "to-folder").string(), std::nullopt, "not_a_file", "path is not a regular file" },
            { sibling.string(), std::nullopt, "path_outside_hooks", "refused: path is outside" },
            { (user / "link-out.sh").string(), std::nullopt, "path_outside_hooks", "refused: path is outside" },
            { in_project.string(), std::nullopt, "path_outside_hooks", "refused: path is outside" },
        };
        for (auto const& c : cases) {
            // The huge limit is cut to 60 seconds, and the refusals report that value too. A
            // duration of 0 goes with no script having run.
            auto result = run_hook_test(c.path, hook_roots(std::nullopt), c.stdin_json, 1000000000);
            EXPECT_TRUE(result.refused) << c.path;
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.reason, c.reason) << c.path;
            EXPECT_TRUE(result.message.value_or("").starts_with(c.message_start)) << result.message.value_or("");
            EXPECT_EQ(result.timeout_secs, 60u);
            EXPECT_EQ(result.duration_ms, 0u);
        }
        // Input that is too large is refused with an empty path in the result, although the path
        // given is a good one. The last check shows the lower end of the limit: 0 becomes 1
        // second.
        EXPECT_EQ(run_hook_test(good.string(), hook_roots(std::nullopt), std::string(32769, ' '), 0).path, "");
        EXPECT_EQ(run_hook_test(good.string(), hook_roots(std::nullopt), std::nullopt, 0).timeout_secs, 1u);
    }

    TEST_F(HookRuns, ScriptsRunByTheirInterpreterWithTheEventOnStdin)
    {
        // A stdin of exactly the limit is accepted and reaches the script unchanged.
        auto event = std::string(R"({"hookEventName":"PreToolUse","pad":")");
        // Two places are kept free for the closing quote and brace, so the filler brings the event
        // to exactly 32768 bytes, one below the refused size in the test above.
        event += std::string(32768 - event.size() - 2, 'x') + "\"}";
        ASSERT_EQ(event.size(), 32768u);
        // The upper-case extension has to select the shell as well. On stderr the carriage return
        // is dropped and the token's value masked, while the line feeds stay.
        auto echo = script(user / "nested" / "Echo.SH", "cat; printf '\\r\\ntoken: abc\\n' >&2; exit 0\n");
        auto result = run(echo, event);
        EXPECT_TRUE(result.ok) << result.message.value_or("");
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.stdout_text.size(), 16384u + 2); // 16383 characters and the three bytes of "…"
        EXPECT_TRUE(result.stdout_text.starts_with(R"({"hookEventName":"PreToolUse")"));
        EXPECT_EQ(result.stderr_text, "\ntoken: [REDACTED]\n");
        EXPECT_EQ(result.scope, "user");
        EXPECT_EQ(result.path, fs::canonical(echo).string());
        EXPECT_FALSE(result.reason.has_value());

        auto py = script(project_hooks / "exit3.py", "import sys, os\nprint(os.getcwd())\nsys.exit(3)\n");
        // Input of nothing but blanks is not refused as invalid JSON. The script prints its
        // working directory, which has to be the folder it lies in.
        auto failed = run(py, std::string("   "), std::nullopt, true);
        EXPECT_EQ(failed.scope, "project");
        EXPECT_EQ(failed.exit_code, 3);
        EXPECT_EQ(failed.reason, "exit_nonzero");
        EXPECT_EQ(failed.message, "exit 3");
        EXPECT_EQ(failed.stdout_text, fs::canonical(project_hooks).string() + "\n");

        auto direct = script(user / "direct", "#!/bin/sh\necho \"$0\"\n");
        // With no extension to choose an interpreter by, the file is started directly and needs
        // its execute permission. The text file below has neither, so starting it fails.
        fs::permissions(direct, fs::perms::owner_all);
        EXPECT_EQ(run(direct).stdout_text, fs::canonical(direct).string() + "\n");
        auto unknown = script(user / "notes.txt", "hello");
        EXPECT_EQ(run(unknown).reason, "spawn_failed");
    }

    TEST_F(HookRuns, NothingOfTheScriptsGroupOutlivesTheRun)
    {
        auto pid_file = home.path() / "pid";
        // Sleeps past the limit, with a child of its own.
        auto sleeper = script(user / "sleeper.sh", "sleep 30 & echo $! > '" + pid_file.string() + "'\necho before\nwait\n");
        // The shell waits for its background sleep and so runs into the limit of 1 second. The
        // saved id is that of the sleep, so the check fails if just the shell is killed; output
        // from before the limit is kept.
        auto slept = run(sleeper, std::nullopt, 1);
        EXPECT_TRUE(slept.timed_out);
        EXPECT_EQ(slept.reason, "timeout");
        EXPECT_EQ(slept.message, "timed out after 1s");
        EXPECT_FALSE(slept.exit_code.has_value());
        EXPECT_EQ(slept.stdout_text, "before\n");
        EXPECT_FALSE(process_alive(test::read_file(pid_file)));

        // Exits at once while a grandchild keeps its output open.
        auto forks = script(user / "forks.sh", "(sleep 30; echo late) & echo $! > '" + pid_file.string() + "'\necho done\n");
        // The shell ends at once, but the background group still holds the output pipe. A run that
        // read until end of file would hang on it for 30 seconds; this one has to succeed, without
        // "late" in its output.
        auto forked = run(forks, std::nullopt, 5);
        EXPECT_TRUE(forked.ok);
        EXPECT_EQ(forked.stdout_text, "done\n");
        EXPECT_FALSE(process_alive(test::read_file(pid_file)));

        // Floods both streams: each kept up to its cap, the run still ends.
        auto flood = script(user / "flood.py",
            "import sys\nchunk = 'y' * 65536 + '\\n'\nfor _ in range(80):\n    sys.stdout.write(chunk)\n    sys.stderr.write(chunk)\n");
        // Each stream gets 80 times 65537 bytes, about 5 MB. Reading has to go on after the cap is
        // reached, or the script would block on a full pipe until the limit.
        auto flooded = run(flood, std::nullopt, 20);
        EXPECT_TRUE(flooded.ok);
        EXPECT_TRUE(flooded.stdout_text.ends_with("\u2026"));

        // Never reads its input and never ends: the limit holds.
        auto deaf = script(user / "deaf.js", "setInterval(() => {}, 1000);\n");
        // A bracket pair around 32000 spaces is valid JSON of 32002 bytes, below the input limit,
        // so the script does start and the time limit is what ends it.
        auto ignored = run(deaf, "[" + std::string(32000, ' ') + "]", 1);
        EXPECT_TRUE(ignored.timed_out);
    }

    TEST_F(HookRuns, FoldersAndTheirListing)
    {
        script(user / "b.sh", "");
        script(user / "A.sh", "");
        script(user / "a.ps1", "");
        script(user / ".keep", "");
        script(user / "archive.tar.gz", "");
        script(user / "Makefile", "");
        script(user / "dot.", "");
        script(project_hooks / "0.sh", "");
        auto listed = hooks_list_result(project.path().string());
        std::vector<std::string> names;
        for (auto const& e : listed["hooks"])
            names.push_back(e["name"].get<std::string>() + ":" + e["ext"].get<std::string>() + ":" + e["scope"].get<std::string>());
        // User entries come before project ones, and case is ignored in the order: "a.ps1"
        // precedes "A.sh" because p comes before s. The dot file is left out, and just the part
        // after the last dot counts as the extension, which is empty for "dot." and "Makefile".
        EXPECT_EQ(names, (std::vector<std::string> { "a.ps1:ps1:user", "A.sh:sh:user", "archive.tar.gz:gz:user", "b.sh:sh:user",
                             "dot.::user", "Makefile::user", "nested::user", "0.sh:sh:project" }));
        EXPECT_EQ(listed["hooks"][6]["kind"], "dir");
        EXPECT_EQ(listed["projectDirExists"], true);
        EXPECT_FALSE(listed.contains("docsPath"));
        EXPECT_FALSE(hooks_list_result(std::nullopt).contains("projectDir"));

        // Blanks around the scope are ignored, but its case counts: " project " is understood and
        // then lacks a path, while "Project" is unknown.
        EXPECT_EQ(resolve_hooks_dir(" project ", std::nullopt, true).error().message, "project path required for project hooks");
        EXPECT_EQ(resolve_hooks_dir("Project", std::nullopt, true).error().message, "unknown hooks scope: Project");
        // The folder is removed first, so its presence afterwards has to come from the resolve
        // call.
        fs::remove_all(user);
        ASSERT_TRUE(resolve_hooks_dir("", std::nullopt, true));
        EXPECT_TRUE(fs::is_directory(user));
    }

} // namespace
} // namespace pelmor
