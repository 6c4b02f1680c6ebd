#include "session_events/handlers.hpp"

#include "session_manager/stream.hpp"

namespace pelmor {

void apply_live_tool_call(EventContext const& ctx, acp::event::ToolCall const&)
{
    default_dispatch_agent_event(ctx.manager, ctx.process_id, ctx.envelope);
}

void apply_live_tool_open_released(EventContext const& ctx, acp::event::TaskFinished const&)
{
    default_dispatch_agent_event(ctx.manager, ctx.process_id, ctx.envelope);
}

} // namespace pelmor
