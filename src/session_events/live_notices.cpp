#include "session_events/handlers.hpp"

#include "agent/acp/client.hpp"
#include "agent/acp/requests.hpp"
#include "core/unicode_trim.hpp"
#include "core/events.hpp"
#include "foundation/secrets/redact.hpp"
#include "mcp/mcp_inject.hpp"
#include "session_events/notice_payloads.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/logging/warn_if_failed.hpp"
#include "agent/content/provider_retry.hpp"
#include "session_manager/stream.hpp"
#include "store/messages.hpp"
#include "core/timestamp.hpp"

#include <fmt/format.h>

// Usage, context compaction, provider retries, hook and goal notices and the agent's standard
// error, for the live chat. Figures and notices reach the front end; only a compaction leaves
// a journal entry, and only a provider give-up changes the turn.

namespace pelmor {

namespace asio = boost::asio;

namespace {

    // The live chat's session id, or the empty text when no chat is live.
    std::string live_session_id(SessionManager& manager)
    {
        auto live = manager.live();
        return *live ? (*live)->session_id : std::string();
    }

    // A retry notice belongs to a turn of ours only while something of that turn is open.
    bool has_host_turn(SessionRuntime const& runtime)
    {
        return runtime.prompt_in_flight || runtime.deferred_stop_reason || !runtime.open_tool_ids.empty()
            || runtime.streaming_message_id || runtime.state == SessionState::streaming
            || runtime.state == SessionState::awaiting_permission;
    }
} // namespace

void apply_live_usage(EventContext const& ctx, acp::event::Usage const& event)
{
    std::string session_id;
    {
        auto& manager = *ctx.manager;
        auto live = manager.live();
        if (!*live || !(*live)->prompt_in_flight)
            return;
        session_id = (*live)->session_id;
    }
    emit("session://usage", nlohmann::json(usage_payload(session_id, event.snapshot)));
}

void apply_live_context_compact(EventContext const& ctx, acp::event::ContextCompact const& event)
{
    std::string session_id;
    {
        auto& manager = *ctx.manager;
        auto live = manager.live();
        if (!*live)
            return;
        if (!(*live)->prompt_in_flight) {
            logging::logger("session")->debug("acp context_compact dropped: no prompt in flight (replay)");
            return;
        }
        session_id = (*live)->session_id;
    }
    auto const message = compaction_notice_message(new_message_id(), event.snapshot, now_utc());
    logging::warn_if_failed(upsert_chat_message(session_id, message), "session", "storing the compaction notice");
    emit("session://context_compact", nlohmann::json(context_compact_payload(session_id, message.id, event.snapshot)));
}

asio::awaitable<void> apply_live_retry_state(EventContext ctx, acp::event::Retry event)
{
    auto& manager = *ctx.manager;
    auto const budget = clamp_retry_budget(event.max_retries);
    bool aborting = false;
    {
        auto live = manager.live();
        if (*live) {
            auto& runtime = **live;
            runtime.retry_attempt = event.attempt;
            if (!has_host_turn(runtime))
                logging::logger("session")->debug("acp retry_state ignored: no host turn (fsm={} pif={} attempt={})",
                    session_state_log_text(runtime.state), runtime.prompt_in_flight, event.attempt);
            else if (!runtime.retry_exhausted)
                aborting = retry_should_abort(event.attempt, budget, event.status, event.reason);
        }
    }
    emit("session://retry", nlohmann::json(retry_payload(event, aborting)));
    if (!aborting)
        co_return;

    AgentHandle client;
    std::optional<std::string> agent_session_id;
    {
        auto live = manager.live();
        if (*live && !(*live)->retry_exhausted) {
            auto& runtime = **live;
            runtime.retry_exhausted = true;
            SessionError const error { SessionErrorCode::network_provider,
                provider_retry_failure_message(event.attempt, budget, event.reason) };
            handle_turn_error(runtime, error);
            (void)fail_with(runtime, error);
            client = runtime.client;
            agent_session_id = runtime.meta.agent_session_id;
        }
    }
    if (client) {
        acp::fail_pending_prompts(
            *client, fmt::format("provider retries exhausted (host cap {})", provider_retry_host_cap));
        if (agent_session_id)
            (void)co_await acp::send_session_cancel(client, *agent_session_id);
        else
            (void)co_await acp::acp_cancel(client);
    }
    emit_live_state(manager);
}

void apply_live_hook_activity(EventContext const& ctx, acp::event::Hook const& event)
{
    emit("session://hook", nlohmann::json(hook_payload(live_session_id(*ctx.manager), event)));
}

void apply_live_goal_updated(EventContext const& ctx, acp::event::Goal const& event)
{
    emit("session://goal", nlohmann::json(goal_payload(live_session_id(*ctx.manager), event.progress)));
}

void apply_live_stderr(EventContext const&, acp::event::StderrLine const& event)
{
    // The agent's error output can echo a provider key or a bearer token; it reaches the log
    // file and every mirror client only masked.
    auto const line = std::string(trim_unicode_space(redact_secrets_in_text(event.line)));
    // A remote MCP server that refused the agent for lack of authorisation: its host is held
    // back from the next sessions until a silent refresh brings a token.
    mcp::note_mcp_auth_required(event.line);
    logging::logger("session")->warn("{}", line);
    emit("session://stderr", nlohmann::json { { "line", line } });
}

} // namespace pelmor
