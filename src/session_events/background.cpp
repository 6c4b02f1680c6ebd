#include "session_events/handlers.hpp"

#include "session_manager/stream.hpp"

// Events of chats whose turn goes on in the background. Until the background rules are
// applied here, such events take the session manager's default path.

namespace pelmor {

boost::asio::awaitable<void> dispatch_background_event(EventContext ctx, std::string, acp::AgentEvent event)
{
    default_dispatch_agent_event(
        ctx.manager, ctx.process_id, acp::AgentEventEnvelope { ctx.agent_session_id, std::move(event) });
    co_return;
}

} // namespace pelmor
