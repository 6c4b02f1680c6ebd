#pragma once

#include "foundation/desktop/desktop_hooks.hpp"

#include <memory>

namespace pelmor {

struct MirrorHost;
struct RemoteImState;
struct SessionManager;

// The application handle that commands, tasks and handlers receive. Lives for the whole
// run; the shared state objects are created once by `run` and never replaced.
struct AppHandle {
    DesktopHooks desktop;
    std::shared_ptr<MirrorHost> mirror;
    std::shared_ptr<RemoteImState> remote_im;
    // The chats and their agent processes (`@mgr` of the command list): the one way commands
    // reach them. Null only in tests that run commands without one; the store commands then
    // act as if no chat were live.
    std::shared_ptr<SessionManager> session_manager;
};

} // namespace pelmor
