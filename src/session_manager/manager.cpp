#include "session_manager/manager.hpp"

namespace pelmor {

SessionStateView session_state_view(SessionManager& manager)
{
    std::lock_guard lock(manager.live_mutex);
    if (manager.live)
        return runtime_state_view(*manager.live);
    SessionStateView idle;
    idle.backend = default_backend();
    return idle;
}

} // namespace pelmor
