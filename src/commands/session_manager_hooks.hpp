#pragma once

#include "commands/live_sessions.hpp"

#include <memory>

namespace pelmor {

struct SessionManager;

// The chat commands' view of the running chats, answered by the session manager.
[[nodiscard]] std::shared_ptr<LiveSessionHooks> session_manager_hooks(std::shared_ptr<SessionManager> manager);

// Creates the application's one session manager and installs its hooks on `app`.
void install_session_manager(AppHandle& app);

} // namespace pelmor
