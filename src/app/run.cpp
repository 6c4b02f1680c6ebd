#include "app/run.hpp"

#include "agent/config/providers.hpp"
#include "app/app_context.hpp"
#include "app/command_line.hpp"
#include "commands/app_handle.hpp"
#include "commands/cli_install/app_update_stops.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/aux_vision_services.hpp"
#include "agent/aux_models/aux_runs.hpp"
#include "foundation/logging/logging.hpp"
#include "mirror/host.hpp"
#include "mirror/http.hpp"
#include "platform/env.hpp"
#include "platform/this_system.hpp"
#include "remote_im/config.hpp"
#include "foundation/secrets/secret_store.hpp"
#include "media/media_protocol.hpp"
#include "mcp/mcp_inject.hpp"
#include "session_events/dispatch.hpp"
#include "app/startup.hpp"
#include "store/messages.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace pelmor {

namespace asio = boost::asio;

// How long the exit waits for cancelled tasks: long enough for a store write to finish, short
// enough that a wedged task never holds the quit. A task still running is reported.
static constexpr std::chrono::milliseconds exit_grace { 2000 };

static bool display_available()
{
    return platform::env_text_nonempty("DISPLAY") || platform::env_text_nonempty("WAYLAND_DISPLAY");
}

// The core without any window: background work runs until SIGINT or SIGTERM.
static int run_headless(AppHandle& app)
{
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code const& error, int signal_number) {
        if (!error)
            logging::logger("pelmor_gui_lib")->info("received signal {}, shutting down", signal_number);
        io.stop();
    });
    app.desktop.exit = [&io](int) { io.stop(); };
    start_background_tasks(app);
    logging::logger("pelmor_gui_lib")->info("Pelmor GUI {} running headless", PELMOR_GUI_VERSION);
    io.run();
    end_running_aux_runs();
    stop_mirror_host(app);
    stop_background_tasks(app, exit_grace);
    settle_all_queued_messages();
    return 0;
}

int run(int argc, char** argv, DesktopShellRun desktop)
{
    std::vector<std::string> args(argv, argv + argc);
    // Before any folder, log or keychain is touched: asking for help must leave no trace.
    if (auto action = read_command_line(args); action.kind != CommandLineAction::Kind::run)
        return finish_command_line(action);
    // Before any file or socket is opened: a flood of loopback connections then runs out of
    // descriptors as late as the system allows.
    platform::raise_open_file_limit();
    install_settings_migrations();
    (void)ensure_app_dirs();
    logging::init_logging();
    // Asking a locked or absent keyring can take seconds: find out in the background now, so
    // the first reader of a secret does not wait.
    start_keychain_probe();
    report_oneshot_schedule_request(args);

    // Shared state, complete before any handler can run. The voice host joins here once it
    // exists.
    static AppHandle app;
    install_live_event_dispatcher();
    install_agent_auth_resync();
    mcp::install_mcp_session_injection();
    install_aux_model_services();
    app.session_manager = std::make_shared<SessionManager>();
    app.mirror = std::make_shared<MirrorHost>(read_mirror_config());
    install_mirror_builtin_files([](std::string_view path) { return embedded_assets().get(path); });
    app.remote_im = std::make_shared<RemoteImState>(load_bridge_config(remote_im_logs_dir()));
    set_app_update_stops({ .mirror = [](AppHandle& handle) { stop_mirror_host(handle); } });
    // The shell installs the registered schemes when it creates its web context.
    media::register_media_scheme();

    auto context = generate_context_on_big_stack(embedded_assets());

    bool headless = app.mirror->config_snapshot().headless || !display_available() || !desktop;
    if (headless)
        return run_headless(app);
    int code = desktop(app, context, args);
    end_running_aux_runs();
    stop_mirror_host(app);
    stop_background_tasks(app, exit_grace);
    // Streamed replies are written behind the stream; what is still queued goes to disk now.
    settle_all_queued_messages();
    return code;
}

} // namespace pelmor
