/*
 * Tracks the tool calls of a runtime through three collections and turns their starts and ends
 * into ledger rows. An id is either open with a progress time or closed for good. The result of
 * note_tool_status feeds audit_tool_event, so a status has to be noted before it is audited.
 */
#include "session_events/tool_bookkeeping.hpp"

#include "store/tool_ledger.hpp"
#include "core/unicode_text.hpp"


namespace pelmor {

namespace {

    std::string_view outcome_of(std::string_view status)
    {
        // Statuses other than these two, a cancelled call included, count as "err".
        auto const lowered = ascii_lower(status);
        return lowered == "complete" || lowered == "completed" ? "ok" : "err";
    }

} // namespace

bool note_tool_status(SessionRuntime& runtime, std::string const& tool_call_id, std::string_view status, Instant now)
{
    if (is_terminal_tool_status(status)) {
        // The id is recorded as closed even if it was never open, so a late progress status can't
        // open it.
        runtime.closed_tool_ids.insert(tool_call_id);
        runtime.tool_progress.erase(tool_call_id);
        return runtime.open_tool_ids.erase(tool_call_id) != 0;
    }
    if (runtime.closed_tool_ids.contains(tool_call_id))
        return false;
    // A repeated progress status returns false but still renews the time.
    auto const opened = runtime.open_tool_ids.insert(tool_call_id).second;
    runtime.tool_progress[tool_call_id] = now;
    return opened;
}

void mark_tool_finished(SessionRuntime& runtime, std::string const& tool_call_id)
{
    if (tool_call_id.empty())
        return;
    runtime.closed_tool_ids.insert(tool_call_id);
    runtime.open_tool_ids.erase(tool_call_id);
    runtime.tool_progress.erase(tool_call_id);
}

void audit_tool_event(ToolAuditEvent const& event)
{
    auto const tool = event.tool_name.empty() ? std::string_view("tool") : event.tool_name;
    ToolAuditFields fields {
        .session_id = event.session_id, .project_path = event.project_path, .tool_name = tool, .summary = event.summary
    };
    if (is_terminal_tool_status(event.status)) {
        if (event.already_closed)
            return;
        fields.event = "tool_end";
        fields.outcome = outcome_of(event.status);
    } else {
        if (!event.newly_opened)
            return;
        fields.event = "tool_start";
    }
    append_tool_ledger(build_tool_audit_record(fields));
}

} // namespace pelmor
