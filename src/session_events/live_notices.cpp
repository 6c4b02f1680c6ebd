#include "session_events/handlers.hpp"

// Usage, context compaction, provider retries, hook and goal notices and the agent's standard
// error, for the live chat. Until these are applied they change nothing, as before.

namespace pelmor {

void apply_live_usage(EventContext const&, acp::event::Usage const&) { }

void apply_live_context_compact(EventContext const&, acp::event::ContextCompact const&) { }

boost::asio::awaitable<void> apply_live_retry_state(EventContext, acp::event::Retry)
{
    co_return;
}

void apply_live_hook_activity(EventContext const&, acp::event::Hook const&) { }

void apply_live_goal_updated(EventContext const&, acp::event::Goal const&) { }

void apply_live_stderr(EventContext const&, acp::event::StderrLine const&) { }

} // namespace pelmor
