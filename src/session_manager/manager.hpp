#pragma once

#include "session_manager/types.hpp"

#include <mutex>
#include <optional>

namespace pelmor {

// The shared owner of the chats bound to agent processes. So far it holds the live slot: the
// chat the user is looking at. The locks are short and never held across a wait.
struct SessionManager {
    std::mutex live_mutex;
    std::optional<SessionRuntime> live; // guarded by live_mutex
};

// Takes the live lock and builds the view of the live chat, or the idle view (no chat, state
// idle, empty title, the default backend) when the slot is empty.
[[nodiscard]] SessionStateView session_state_view(SessionManager& manager);

} // namespace pelmor
