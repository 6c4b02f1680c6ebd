#pragma once

#include "session_events/dispatch.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/stream.hpp"

namespace pelmor::test {

// The application's agent-event dispatcher, installed for one test as start-up installs it,
// and taken away again when the test ends.
class LiveEventDispatcher {
public:
    LiveEventDispatcher() { install_live_event_dispatcher(); }
    ~LiveEventDispatcher() { set_agent_event_dispatcher({}); }
    LiveEventDispatcher(LiveEventDispatcher const&) = delete;
    LiveEventDispatcher& operator=(LiveEventDispatcher const&) = delete;
};

// True once the live chat's turn has ended.
inline bool turn_over(ManagerHandle const& manager)
{
    auto live = manager->live();
    return *live && (*live)->state == SessionState::ready && !(*live)->streaming_message_id
        && !(*live)->prompt_in_flight;
}

} // namespace pelmor::test
