#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pelmor {

struct AppHandle;

// Hands the settings migrations what they change in the layers above the settings (the
// agent's config). Call it before anything loads the settings.
void install_settings_migrations();

class TaskGroup;

// The background work the setup starts: the session watchdogs and (after 2.5 s) the start-up
// prewarm, owned by the session manager's task group; the Remote IM autostart (after 1.5 s),
// owned by startup_tasks(); the local media HTTP server; and, in headless mode, the mirror.
// The automation runner joins here as it is built.
void start_background_tasks(AppHandle& app);

// The owner of the start-up tasks that belong to no module of their own.
[[nodiscard]] TaskGroup& startup_tasks();

// At exit: cancels every task of the session manager and of start-up, then waits up to
// `grace` for them to end, so none is still writing while the last queued messages are
// flushed. False, with a warning naming the group, when some task outlived the wait.
bool stop_background_tasks(AppHandle& app, std::chrono::milliseconds grace);

// Stops the mirror's server and tunnel when they run (at exit).
void stop_mirror_host(AppHandle& app);

// "--start-in-tray" among the arguments, or DOVU_START_IN_TRAY exactly "1", "yes", "true"
// or "TRUE".
[[nodiscard]] bool start_in_tray_requested(std::vector<std::string> const& args);

// Brings the start-at-login entry in line with the `launchAtLogin` setting.
void sync_launch_at_login();

// One-shot schedule mode: "--fire-due-schedules" among the arguments, or
// DOVU_FIRE_DUE_SCHEDULES exactly "1", "true", "TRUE", "yes" or "YES".
[[nodiscard]] bool fire_due_schedules_requested(std::vector<std::string> const& args);

// Logs that a start in one-shot schedule mode fires nothing, the scheduler not being part of
// this build; the start goes on as an ordinary one (or hands its arguments to the running
// instance). Nothing when the mode was not asked for.
void report_oneshot_schedule_request(std::vector<std::string> const& args);

// What a second start of the program asks of the running instance.
void single_instance_callback(AppHandle& app, std::vector<std::string> const& args, std::string const& cwd);

} // namespace pelmor
