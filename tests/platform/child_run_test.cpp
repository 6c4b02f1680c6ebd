#include "platform/process.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include <unistd.h>

// Runs of real children (small shell scripts as the child program): each case ends with the
// child's whole process group gone. Every script prints its process id (its group's id, as the
// group leader) on standard error first, so the case can look for what is left of the group.
namespace pelmor::platform {
namespace {

    using namespace std::chrono_literals;

    SpawnRequest script(std::string text)
    {
        return SpawnRequest { .program = "/bin/sh", .args = { "-c", "echo $$ >&2; " + std::move(text) } };
    }

    int group_of(RunOutput const& run)
    {
        auto line = run.stderr_bytes.substr(0, run.stderr_bytes.find('\n'));
        return line.empty() ? 0 : std::stoi(line);
    }

    // The processes of group `group` that still run (a zombie waiting for its new parent to
    // reap it runs no more).
    // A process's /proc stat line; empty once the process is gone, also when it goes between the
    // open and the read (the read then fails with "No such process").
    std::string proc_stat_text(std::filesystem::path const& path)
    {
        try {
            std::ifstream file(path);
            return std::string((std::istreambuf_iterator<char>(file)), {});
        } catch (std::exception const&) {
            return {};
        }
    }

    std::vector<int> running_members(int group)
    {
        std::vector<int> members;
        std::error_code error;
        for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
            auto name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            auto stat = proc_stat_text(entry.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            int parent = 0;
            int process_group = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &process_group) != 3)
                continue;
            if (process_group == group && state != 'Z' && state != 'X')
                members.push_back(std::stoi(name));
        }
        return members;
    }

    // True once no process of `group` runs; a killed process may take a moment to go.
    bool group_ends(int group)
    {
        if (group <= 0)
            return false;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!running_members(group).empty()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    Result<RunOutput> run_script(std::string text, RunOptions options = {})
    {
        return run_child_process(script(std::move(text)), options);
    }

    TEST(ChildRun, GrandchildHoldingThePipesDoesNotHoldTheRun)
    {
        // The child ends at once; a background grandchild keeps standard output open. The run
        // ends soon after the child (long before the limit, or without one) with the child's
        // own status, and the grandchild goes with the group.
        for (auto limit :
            { std::optional<std::chrono::milliseconds>(60s), std::optional<std::chrono::milliseconds>() }) {
            auto run = run_script("sleep 60 & echo started; exit 3", { .time_limit = limit });
            ASSERT_TRUE(run) << run.error().message;
            EXPECT_EQ(run->end, RunEnd::exited);
            EXPECT_EQ(run->status.code, 3);
            EXPECT_EQ(run->stdout_bytes, "started\n");
            EXPECT_TRUE(group_ends(group_of(*run))) << "the grandchild survived the run";
        }
    }

    TEST(ChildRun, FloodIsCappedAndDrained)
    {
        struct Case {
            char const* name;
            char const* text;
            bool on_stdout;
        };
        Case const cases[] = {
            { "stdout", "head -c 100000000 /dev/zero; echo after >&2", true },
            { "stderr", "head -c 100000000 /dev/zero >&2; echo after", false },
        };
        for (auto const& c : cases) {
            auto run = run_script(c.text, { .stdout_cap = 1 << 20, .stderr_cap = 1 << 20 });
            ASSERT_TRUE(run) << c.name << ": " << run.error().message;
            EXPECT_EQ(run->end, RunEnd::exited) << c.name;
            EXPECT_TRUE(run->status.success()) << c.name;
            auto const& flooded = c.on_stdout ? run->stdout_bytes : run->stderr_bytes;
            auto const& quiet = c.on_stdout ? run->stderr_bytes : run->stdout_bytes;
            // The cap kept the first MiB; the rest was read (the child wrote its last line).
            EXPECT_EQ(flooded.size(), std::size_t { 1 } << 20) << c.name;
            EXPECT_EQ(c.on_stdout ? run->stdout_truncated : run->stderr_truncated, true) << c.name;
            EXPECT_EQ(c.on_stdout ? run->stderr_truncated : run->stdout_truncated, false) << c.name;
            EXPECT_TRUE(quiet.ends_with("after\n")) << c.name;
            EXPECT_TRUE(group_ends(group_of(*run))) << c.name;
        }
    }

    TEST(ChildRun, InputTheChildNeverReadsBlocksNothing)
    {
        std::string input(16 << 20, 'i');
        auto ended = run_script("echo done", { .stdin_data = input, .time_limit = 60s });
        ASSERT_TRUE(ended) << ended.error().message;
        EXPECT_EQ(ended->end, RunEnd::exited);
        EXPECT_EQ(ended->stdout_bytes, "done\n");
        EXPECT_TRUE(group_ends(group_of(*ended)));

        // A child that neither reads nor ends: the limit ends it although input is pending.
        auto hung = run_script("exec sleep 60", { .stdin_data = input, .time_limit = 1s });
        ASSERT_TRUE(hung) << hung.error().message;
        EXPECT_EQ(hung->end, RunEnd::timed_out);
        EXPECT_TRUE(group_ends(group_of(*hung)));

        // Input the child does read arrives whole.
        auto counted = run_script("wc -c", { .stdin_data = input, .time_limit = 60s });
        ASSERT_TRUE(counted) << counted.error().message;
        EXPECT_EQ(std::stoul(counted->stdout_bytes), input.size());
    }

    TEST(ChildRun, HangIsEndedAtTheLimitWithItsGroup)
    {
        struct Case {
            char const* name;
            char const* text;
            int signal; // what ended the child
        };
        Case const cases[] = {
            { "polite", "sleep 60 & echo waiting; sleep 60", SIGTERM },
            // Terminate is ignored by the child and its grandchild: kill follows the grace.
            { "deaf", "trap '' TERM; sleep 60 & echo waiting; sleep 60", SIGKILL },
        };
        for (auto const& c : cases) {
            auto run = run_script(c.text, { .time_limit = 1s });
            ASSERT_TRUE(run) << c.name << ": " << run.error().message;
            EXPECT_EQ(run->end, RunEnd::timed_out) << c.name;
            EXPECT_EQ(run->status.signal, c.signal) << c.name;
            EXPECT_EQ(run->stdout_bytes, "waiting\n") << c.name << ": what came before the limit is kept";
            EXPECT_TRUE(group_ends(group_of(*run))) << c.name;
        }
        auto failed = run_to_completion(script("sleep 60"), { .time_limit = 1s });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, Errc::timeout);
    }

    TEST(ChildRun, ExitAtOnce)
    {
        struct Case {
            char const* text;
            int code;
        };
        for (auto const& c : { Case { "exit 0", 0 }, Case { "exit 7", 7 }, Case { "echo out; echo err >&2", 0 } }) {
            auto run = run_script(c.text, { .time_limit = 60s });
            ASSERT_TRUE(run) << c.text << ": " << run.error().message;
            EXPECT_EQ(run->end, RunEnd::exited) << c.text;
            EXPECT_EQ(run->status.code, c.code) << c.text;
            EXPECT_EQ(run->status.signal, 0) << c.text;
            EXPECT_TRUE(group_ends(group_of(*run))) << c.text;
        }
        auto run = run_child_process({ .program = "/bin/true" });
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_TRUE(run->status.success());
        EXPECT_TRUE(run->stdout_bytes.empty());
        EXPECT_FALSE(run_child_process({ .program = "/nonexistent/pelmor" }));
    }

    TEST(ChildRun, InvalidUtf8IsKeptAndReadPast)
    {
        auto printed = "printf 'a\\377b\\300\\nsecond\\n'";
        auto run = run_script(printed, { .time_limit = 60s });
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->stdout_bytes,
            "a\xff"
            "b\xc0\nsecond\n");

        std::vector<std::string> lines;
        auto by_line = run_script(printed, { .time_limit = 60s, .on_stdout_line = [&](std::string_view line) {
                                                lines.emplace_back(line);
                                                return true;
                                            } });
        ASSERT_TRUE(by_line) << by_line.error().message;
        EXPECT_EQ(lines,
            (std::vector<std::string> { "a\xff"
                                        "b\xc0",
                "second" }));
        EXPECT_TRUE(by_line->stdout_bytes.empty()) << "lines handed over are not kept as well";
        EXPECT_TRUE(group_ends(group_of(*by_line)));
    }

    TEST(ChildRun, CallerEndsTheRun)
    {
        // The line callback says enough while the child would go on for ever.
        int seen = 0;
        auto run = run_script("while :; do echo line; done",
            { .time_limit = 60s, .on_stdout_line = [&](std::string_view) { return ++seen < 3; } });
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->end, RunEnd::stopped);
        EXPECT_EQ(seen, 3) << "no line is handed over after the callback said no";
        EXPECT_TRUE(group_ends(group_of(*run)));

        // The stop token fires from another thread once the child is under way.
        test::TempDir dir;
        auto marker = dir / "started";
        std::stop_source stop;
        std::jthread stopper([&] {
            for (int i = 0; i < 6000 && !std::filesystem::exists(marker); ++i)
                std::this_thread::sleep_for(5ms);
            stop.request_stop();
        });
        auto stopped
            = run_script("touch '" + marker.string() + "'; sleep 60", { .time_limit = 60s, .stop = stop.get_token() });
        ASSERT_TRUE(stopped) << stopped.error().message;
        EXPECT_EQ(stopped->end, RunEnd::stopped);
        EXPECT_TRUE(group_ends(group_of(*stopped)));
    }

    // Standard error handed over line by line arrives while the child runs: the child waits for
    // a file that only the callback creates on its first line.
    TEST(ChildRun, StandardErrorLinesArriveWhileTheChildRuns)
    {
        test::TempDir dir;
        auto gate = (dir / "gate").string();
        std::vector<std::string> lines;
        auto run = run_script("echo first >&2; printf 'bad \\377\\n' >&2; i=0; while [ ! -e '" + gate
                + "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; [ -e '" + gate
                + "' ] && echo opened; printf last >&2",
            { .time_limit = 120s, .on_stderr_line = [&](std::string_view line) {
                 lines.emplace_back(line);
                 if (line == "first")
                     std::ofstream(gate) << "open";
                 return true;
             } });
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->stdout_bytes, "opened\n") << "the first line came only when the child had ended";
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string> { "first", "bad \xff", "last" }));
        EXPECT_TRUE(run->stderr_bytes.empty());
        EXPECT_TRUE(group_ends(std::stoi(lines[0])));

        // Its callback can end the run too.
        int seen = 0;
        lines.clear();
        auto stopped = run_script("while :; do echo e >&2; done", { .time_limit = 60s, .on_stderr_line = [&](std::string_view line) {
            if (lines.empty())
                lines.emplace_back(line);
            return ++seen < 3;
        } });
        ASSERT_TRUE(stopped) << stopped.error().message;
        EXPECT_EQ(stopped->end, RunEnd::stopped);
        EXPECT_EQ(seen, 3);
        EXPECT_TRUE(group_ends(std::stoi(lines.at(0))));
    }

    // True once `pid` has ended (a zombie counts).
    bool has_ended(int pid)
    {
        auto stat = proc_stat_text("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
    }

    TEST(ProcessHandle, SignalsNeverReachAReusedProcessId)
    {
        auto spawned = spawn_child({ .program = "/bin/sh", .args = { "-c", "exit 0" } });
        ASSERT_TRUE(spawned) << spawned.error().message;
        auto [handle, pipes] = std::move(*spawned).into_parts();
        for (auto fd : { pipes.stdin_handle, pipes.stdout_handle, pipes.stderr_handle })
            if (fd >= 0)
                ::close(static_cast<int>(fd));
        int const stale = handle.pid();

        // Ended but not reaped: the id is still the child's, and a signal may go.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!has_ended(stale) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(handle.kill_group());
        auto status = handle.wait_for(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success()) << "a signal to an ended child changes nothing";

        // Reaped: the id is free for the system to hand out again. Where the id counter may be
        // set, the next process gets exactly that id; elsewhere it is some other process.
        if (std::ofstream counter("/proc/sys/kernel/ns_last_pid"); counter)
            counter << stale - 1 << std::flush;
        auto stranger = spawn_child({ .program = "/bin/sh", .args = { "-c", "exec sleep 60" } });
        ASSERT_TRUE(stranger) << stranger.error().message;
        EXPECT_FALSE(handle.kill_group());
        EXPECT_FALSE(handle.terminate_group());
        EXPECT_EQ(handle.stop(0ms).code, 0);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(stranger->try_wait()) << "the stale handle signalled process " << stranger->pid();
        EXPECT_EQ(stranger->stop(10s).signal, SIGTERM);
    }

    TEST(ProcessHandle, DroppingTheHandleEndsTheGroup)
    {
        auto spawned = spawn_child(script("sleep 60 & echo started; sleep 60"));
        ASSERT_TRUE(spawned) << spawned.error().message;
        EXPECT_EQ(spawned->read_stdout_line(10s).text, "started");
        int const group = spawned->pid();
        {
            auto [handle, pipes] = std::move(*spawned).into_parts();
            for (auto fd : { pipes.stdin_handle, pipes.stdout_handle, pipes.stderr_handle })
                if (fd >= 0)
                    ::close(static_cast<int>(fd));
            EXPECT_FALSE(handle.try_wait());
        }
        EXPECT_TRUE(group_ends(group));
    }

} // namespace
} // namespace pelmor::platform
