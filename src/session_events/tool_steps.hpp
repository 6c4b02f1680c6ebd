#pragma once

// The journal entry that stands for one tool call: one "tool-<id>" message per call, written
// when the call reaches a final status and replaced only by a richer label.

#include "core/timestamp.hpp"

#include <string>
#include <string_view>

namespace pelmor {

// "completed", "failed", "error" or "cancelled", byte for byte: the statuses that leave a
// tool step in the journal.
[[nodiscard]] bool is_journal_tool_status(std::string_view status);

// Writes the tool step of the call (new, or a richer label over the stored one) in one
// load-change-save cycle of the chat's journal. A failed write (a deleted chat among them) is
// logged and otherwise dropped.
void store_tool_step(std::string_view session_id, std::string const& tool_call_id, std::string_view status,
    std::string const& label, Timestamp now);

} // namespace pelmor
