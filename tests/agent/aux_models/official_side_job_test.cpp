/*
 * Runs the official side job end to end against a scripted peer that stands in for the agent tool,
 * and checks both the result and that no child process survives. A SideJobWorld sets up a home,
 * installs the peer for one scenario and saves its path in the settings, so it must exist before
 * run_official_side_job is called. Progress updates flow back through the recorder into a list
 * guarded by the mutex. The failure tests then drive the ways a job can end early: crash, timeout,
 * application quit, silent start and no tool at all.
 */
#include "agent/aux_models/official_side_job.hpp"

#include "agent/aux_models/aux_runs.hpp"
#include "aux_home_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    using test::ScopedEnv;

    // The official home with a key, and the SDK peer playing the agent tool.
    struct SideJobWorld {
        // Declared first because bin and peer_log are built from home.dir and PEER_LOG from
        // peer_log; members are initialised in declaration order, so moving one up would read an
        // unbuilt value.
        test::AuxHome home;
        fs::path bin = home.dir / "bin";
        fs::path peer_log = home.dir / "peer.log";
        ScopedEnv logged { "PEER_LOG", peer_log.string() };
        std::mutex mutex;
        std::vector<SideJobProgress> updates;

        explicit SideJobWorld(std::string const& scenario)
        {
            fs::create_directories(bin);
            (void)test::install_sdk_peer_tool(bin, scenario);
            AppSettings settings;
            settings.manual_cli_path = (bin / "pelmor").string();
            EXPECT_TRUE(save_app_settings(settings));
            home.set_official_key("sk");
        }

        // The callback captures this and locks the mutex for each push, so the world must outlive
        // the job it is handed to, and a reader of updates has to take the same lock.
        SideJobProgressFn recorder()
        {
            return [this](SideJobProgress const& update) {
                std::lock_guard lock(mutex);
                updates.push_back(update);
            };
        }

        // Polls instead of checking once, since a process may take a moment to disappear after the
        // job has returned.
        static bool no_process_left()
        {
            return test::eventually([] { return test::child_process_count() == 0; }, 15s);
        }
    };

    TEST(OfficialSideJob, StreamsAllowsPermissionsAndEndsTheAgent)
    {
        SideJobWorld world("default");
        auto answer = run_official_side_job({ 30s, 0 }, "describe it", world.recorder());
        ASSERT_TRUE(answer) << answer.error().message;
        // rfind with position 0 can match only at the start, so this is a prefix test; the text
        // after the echoed prompt is left open.
        EXPECT_EQ(answer->rfind("Hello you said describe it", 0), 0u) << *answer;
        EXPECT_NE(answer->find("allow-once"), std::string::npos) << *answer;
        EXPECT_TRUE(SideJobWorld::no_process_left());
        std::lock_guard lock(world.mutex);
        ASSERT_FALSE(world.updates.empty());
        EXPECT_TRUE(std::ranges::any_of(world.updates, [](auto const& u) { return u.detail == "connected…"; }));
        EXPECT_TRUE(std::ranges::any_of(world.updates, [](auto const& u) { return u.title == "write_file"; }));
        auto log = test::read_file(world.peer_log);
        EXPECT_NE(log.find("\"mcpServers\":[]"), std::string::npos) << log;
    }

    // 17 MiB streamed in one turn that the peer then ends normally: the cap's error, never the
    // first 16 MiB handed on as the answer, and the agent gone.
    TEST(OfficialSideJob, AnAnswerPastTheOutputCapEndsTheJob)
    {
        SideJobWorld world("flood");
        auto flooded = run_official_side_job({ 120s, 4 }, "go", world.recorder());
        ASSERT_FALSE(flooded) << "an answer of " << flooded->size() << " bytes came back";
        EXPECT_NE(flooded.error().message.find("output too large"), std::string::npos) << flooded.error().message;
        EXPECT_TRUE(SideJobWorld::no_process_left());
    }

    TEST(OfficialSideJob, FailuresTimeoutsAndNoProcessLeft)
    {
        {
            SideJobWorld world("exit-mid-turn");
            auto crashed = run_official_side_job({ 30s, 4 }, "go", {});
            // The failed assertion prints the size and not the answer, which could be many
            // megabytes.
            ASSERT_FALSE(crashed);
            EXPECT_EQ(crashed.error().message.rfind("official ACP prompt: ", 0), 0u) << crashed.error().message;
            EXPECT_TRUE(SideJobWorld::no_process_left());
        }
        {
            SideJobWorld world("dispatch");
            // The job is given two seconds and the prompt outlasts them, so the error has to be
            // the overall timeout.
            auto stalled = run_official_side_job({ 2s, 4 }, "Hold on", world.recorder());
            ASSERT_FALSE(stalled);
            EXPECT_EQ(stalled.error().message, "official ACP timeout");
            EXPECT_TRUE(SideJobWorld::no_process_left());
        }
        {
            SideJobWorld world("dispatch");
            std::atomic<bool> returned { false };
            // Calls end_running_aux_runs again every 300 ms, because a single call could come
            // before the job has started and would then have nothing to end.
            std::thread quit([&] {
                while (!returned) {
                    std::this_thread::sleep_for(300ms);
                    end_running_aux_runs();
                }
            });
            auto quitting = run_official_side_job({ 120s, 4 }, "Hold on", {});
            // The flag has to be set before join, or the loop never finishes. The assertions come
            // after join because a failing ASSERT returns at once, and destroying a thread that is
            // still joinable terminates the program.
            returned = true;
            quit.join();
            ASSERT_FALSE(quitting);
            EXPECT_EQ(quitting.error().message, "official ACP ended: the application is quitting");
            EXPECT_TRUE(SideJobWorld::no_process_left());
        }
        {
            SideJobWorld world("silent-init");
            // The third value limits the opening phase by itself: with 30s for the whole job and
            // 2s here, the message is the open timeout and not the general one.
            auto silent = run_official_side_job({ 30s, 4, 2s }, "go", {});
            ASSERT_FALSE(silent);
            EXPECT_EQ(silent.error().message, "official ACP open timeout");
            EXPECT_TRUE(SideJobWorld::no_process_left());
        }
        {
            SideJobWorld world("default");
            world.home.settings("independent", false);
            // PATH names a folder this test never creates, so a tool installed on the machine
            // running the test cannot be picked up.
            ScopedEnv path("PATH", (world.home.dir / "empty").string());
            EXPECT_EQ(run_official_side_job({}, "go", {}).error().message, "pelmor CLI not found");
        }
    }

} // namespace
} // namespace pelmor
