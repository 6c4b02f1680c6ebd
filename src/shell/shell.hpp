#pragma once

#include <string>
#include <vector>

namespace pelmor {
struct AppHandle;
struct AppContext;
} // namespace pelmor

namespace pelmor::shell {

// The GTK 3 + WebKitGTK desktop shell: single instance over the session bus, the main
// window with the embedded page, the IPC bridge, events, tray and window handling. Runs
// the GTK main loop until the application exits and returns the exit code.
int run_desktop(AppHandle& app, AppContext& context, std::vector<std::string> const& args);

// Settles what GTK and WebKitGTK read from the environment when they start. main() calls it
// first, while the process has no other thread.
void prepare_environment();

} // namespace pelmor::shell
