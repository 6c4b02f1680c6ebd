#include "app/startup.hpp"

#include "commands/app_handle.hpp"
#include "mirror/host.hpp"
#include "remote_im/config.hpp"
#include "core/executors.hpp"
#include "session_manager/manager.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmor {
namespace {

    // Features whose subsystems are not built must not be reported as having run (a second
    // start asking to fire due automations); a headless start does start the mirror.
    boost::asio::awaitable<void> wait_an_hour()
    {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }

    // At exit the tasks of the session manager and of start-up are cancelled and awaited,
    // even one that would otherwise wait an hour; none is left running behind the exit.
    TEST(StartupExit, BackgroundTasksAreCancelledAndAwaited)
    {
        AppHandle app;
        app.session_manager = std::make_shared<SessionManager>(runtime_executor());
        startup_tasks().spawn(runtime_executor(), "hour-long start-up task", wait_an_hour());
        app.session_manager->spawn("hour-long manager task", wait_an_hour());
        ASSERT_EQ(app.session_manager->tasks().running(), 1u);

        EXPECT_TRUE(stop_background_tasks(app, std::chrono::minutes(1)));
        EXPECT_EQ(startup_tasks().running(), 0u);
        EXPECT_EQ(app.session_manager->tasks().running(), 0u);
    }

    TEST(StartupUnbuiltFeatures, ReportThatNothingRan)
    {
        test::TempDir home;
        test::ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        test::LogCapture capture("info");
        AppHandle app;
        MirrorConfig mirror;
        mirror.headless = true;
        mirror.no_tunnel = true;
        app.mirror = std::make_shared<MirrorHost>(mirror);
        app.remote_im = std::make_shared<RemoteImState>(BridgePersistedConfig {});
        int shown = 0;
        app.desktop.show_main_window = [&] { ++shown; };

        single_instance_callback(app, { "pelmor-gui", "--fire-due-schedules" }, "/");
        EXPECT_EQ(shown, 0) << "a fire request does not bring the window forward";
        single_instance_callback(app, { "pelmor-gui" }, "/");
        EXPECT_EQ(shown, 1);

        start_background_tasks(app);
        // The deferred Remote IM start is the last start-up task to report; wait for it so
        // nothing of this test runs on after it.
        ASSERT_TRUE(capture.wait_for("remote_im: deferred autostart finished"));
        // The headless switch starts the mirror by itself, with the context its phones need.
        ASSERT_TRUE(capture.wait_for("headless mirror host ready"));
        EXPECT_EQ(capture.matching("DOVU_MIRROR_HEADLESS=1 — auto-starting mirror host").size(), 1u);
        EXPECT_TRUE(mirror_host_context(*app.mirror).has_value());
        stop_mirror_host(*app.mirror);

        EXPECT_EQ(capture.matching("automations are not built, nothing fired").size(), 1u);
        EXPECT_TRUE(capture.matching("none_due").empty());
    }

    TEST(StartupUnbuiltFeatures, OneShotScheduleModeSaysNothingFired)
    {
        struct Case {
            char const* name;
            std::vector<std::string> args;
            std::optional<std::string> env;
            bool requested;
        };
        Case const cases[] = {
            { "switch", { "pelmor-gui", "--fire-due-schedules" }, std::nullopt, true },
            { "env_yes", { "pelmor-gui" }, "yes", true },
            { "env_TRUE", { "pelmor-gui" }, "TRUE", true },
            { "env_True", { "pelmor-gui" }, "True", false },
            { "switch_with_value", { "pelmor-gui", "--fire-due-schedules=1" }, std::nullopt, false },
            { "neither", { "pelmor-gui" }, std::nullopt, false },
        };
        for (auto const& c : cases) {
            test::ScopedEnv env("DOVU_FIRE_DUE_SCHEDULES", c.env);
            test::LogCapture capture("info");
            EXPECT_EQ(fire_due_schedules_requested(c.args), c.requested) << c.name;
            report_oneshot_schedule_request(c.args);
            EXPECT_EQ(
                capture.matching("automations are not built: this start fires nothing").size(), c.requested ? 1u : 0u)
                << c.name;
        }
    }

} // namespace
} // namespace pelmor
