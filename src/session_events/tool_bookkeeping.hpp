#pragma once

// Which tool calls of a turn are open, which have ended, when each open one last moved, and
// the audit rows their starts and ends leave in the tool ledger.

#include "agent/content/tool_status.hpp"
#include "session_manager/types.hpp"

#include <optional>
#include <string_view>

namespace pelmor {

// Records one status of a tool call on the runtime (its slot's lock held). For a terminal
// status: whether the call was open. Otherwise: whether the call has just been opened. A
// closed call is never reopened.
[[nodiscard]] bool note_tool_status(
    SessionRuntime& runtime, std::string const& tool_call_id, std::string_view status, Instant now);

// Closes a call the agent released without a final status (its slot's lock held).
void mark_tool_finished(SessionRuntime& runtime, std::string const& tool_call_id);

// What one tool update leaves in the audit ledger.
struct ToolAuditEvent {
    std::string_view session_id {};
    std::optional<std::string_view> project_path {};
    std::string_view tool_name {};
    std::string_view status {};
    std::optional<std::string_view> summary {};
    bool newly_opened = false; // note_tool_status's answer for this update
    bool already_closed = false; // the call was closed before this update
};

// Writes at most one row: "tool_start" for a newly opened call, "tool_end" (outcome "ok" or
// "err") for the first terminal status of a call. Blocks on the ledger file.
void audit_tool_event(ToolAuditEvent const& event);

} // namespace pelmor
