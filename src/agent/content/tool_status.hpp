#pragma once

#include <string_view>

// The statuses the agent reports on its tool calls. Pure functions: no lock, no I/O.
namespace pelmor {

// Whether a tool call with this status has ended: "error", "failed", "complete", "completed",
// "canceled", "cancelled" and "rejected", in any ASCII letter case. Every other status, the
// empty one included (it counts as "in_progress"), leaves the call open.
[[nodiscard]] bool is_terminal_tool_status(std::string_view status);

} // namespace pelmor
