#pragma once

// The handlers of the event dispatcher, one group per file. Each runs with no manager lock
// held and takes the locks it needs itself, one at a time.

#include "session_events/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace pelmor {

// Turn life cycle (live_turn.cpp).
void apply_live_state(EventContext const& ctx, acp::event::SessionInfo const& event);
void apply_live_prompt_complete(EventContext const& ctx, acp::event::PromptComplete const& event);
void apply_live_error(EventContext const& ctx, acp::event::AgentError const& event);
// The live chat's part of a process exit; the caller has done the parked and background part.
void apply_live_process_exited(EventContext const& ctx);

// Streamed text and thoughts (live_stream.cpp).
void apply_live_stream(EventContext const& ctx, acp::event::TextChunk const& event);

// Tool calls (live_tools.cpp).
void apply_live_tool_call(EventContext const& ctx, acp::event::ToolCall const& event);
void apply_live_tool_open_released(EventContext const& ctx, acp::event::TaskFinished const& event);

// Requests that wait for the user (live_requests.cpp).
boost::asio::awaitable<void> apply_live_permission(EventContext ctx, acp::event::Permission event);
void apply_live_plan(EventContext const& ctx, acp::event::Plan const& event);
void apply_live_ask_user(EventContext const& ctx, acp::event::AskUser const& event);

// Usage, compaction, retries and notices (live_notices.cpp).
void apply_live_usage(EventContext const& ctx, acp::event::Usage const& event);
void apply_live_context_compact(EventContext const& ctx, acp::event::ContextCompact const& event);
boost::asio::awaitable<void> apply_live_retry_state(EventContext ctx, acp::event::Retry event);
void apply_live_hook_activity(EventContext const& ctx, acp::event::Hook const& event);
void apply_live_goal_updated(EventContext const& ctx, acp::event::Goal const& event);
void apply_live_stderr(EventContext const& ctx, acp::event::StderrLine const& event);

// Chats whose turn goes on after the user switched away (background.cpp). `session_id` names
// the background chat routing chose, or the chat whose process exited.
boost::asio::awaitable<void> dispatch_background_event(EventContext ctx, std::string session_id, acp::AgentEvent event);

} // namespace pelmor
