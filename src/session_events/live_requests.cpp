#include "session_events/handlers.hpp"

#include "session_manager/stream.hpp"

namespace pelmor {

boost::asio::awaitable<void> apply_live_permission(EventContext ctx, acp::event::Permission)
{
    default_dispatch_agent_event(ctx.manager, ctx.process_id, ctx.envelope);
    co_return;
}

void apply_live_plan(EventContext const& ctx, acp::event::Plan const&)
{
    default_dispatch_agent_event(ctx.manager, ctx.process_id, ctx.envelope);
}

void apply_live_ask_user(EventContext const& ctx, acp::event::AskUser const&)
{
    default_dispatch_agent_event(ctx.manager, ctx.process_id, ctx.envelope);
}

} // namespace pelmor
