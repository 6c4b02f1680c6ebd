/*
 * Copies the few fields that routing needs from chats that are not live, and clears what an exited
 * agent leaves open: its pending requests in the runtime and the plan approval in the stored plan
 * chrome.
 */
#include "session_events/turn_state.hpp"

#include "foundation/logging/warn_if_failed.hpp"
#include "core/unicode_trim.hpp"
#include "store/plan_chrome.hpp"
#include "session_manager/control.hpp"

namespace pelmor {

RuntimeSnapshot background_snapshot(SessionRuntime const& runtime)
{
    return { runtime.session_id, runtime.process_id, runtime.meta.agent_session_id, runtime.prompt_in_flight };
}

RuntimeSnapshot parked_snapshot(ParkedSession const& parked)
{
    return { parked.session_id, parked.process_id, parked.agent_session_id, false };
}

Result<void> fail_with_agent_exit(SessionRuntime& runtime, std::string message)
{
    return fail_with(runtime, SessionError { SessionErrorCode::agent_crashed, std::move(message) });
}

std::optional<nlohmann::json> take_outstanding_requests(SessionRuntime& runtime)
{
    // The payload describes the open requests, so it has to be built before the resets below clear
    // their ids.
    auto payload = permissions_invalidated_payload(runtime);
    if (!payload)
        return std::nullopt;
    runtime.pending_permission_rpc_id.reset();
    runtime.pending_permission_options.reset();
    runtime.pending_permission_tool.reset();
    runtime.pending_plan_rpc_id.reset();
    runtime.pending_ask_user_rpc_id.reset();
    return payload;
}

void mark_plan_gate_stale(std::string_view session_id)
{
    auto const id = trim_unicode_space(session_id);
    if (id.empty())
        return;
    auto record = load_plan_chrome(id);
    if (!record)
        return;
    // A record with no sign of an approval is left unwritten. Clearing rpc_id below also lets a
    // later plan without a request id set `waiting` again in apply_plan_to_chrome.
    if (!record->rpc_id && !record->gate_stale && !record->awaiting_agent_approval)
        return;
    record->rpc_id.reset();
    record->gate_stale = true;
    record->waiting = false;
    record->updated_at = rfc3339_utc_now();
    logging::warn_if_failed(save_plan_chrome(id, *record), "session", "saving the plan chrome");
}

} // namespace pelmor
