#pragma once

#include <string>
#include <vector>

namespace pelmor {

struct AppHandle;
struct AppContext;

// The desktop window system's entry: builds the windows, tray and bridge around the
// application and runs its event loop until the application exits. Returns the exit code.
using DesktopShellRun = int (*)(AppHandle& app, AppContext& context, std::vector<std::string> const& args);

// Carries out the whole start-up and runs until the application exits. Returns the process
// exit code. Without a display (or with DOVU_MIRROR_HEADLESS on, or no desktop shell built
// in) the core runs headless until SIGINT or SIGTERM.
int run(int argc, char** argv, DesktopShellRun desktop = nullptr);

} // namespace pelmor
