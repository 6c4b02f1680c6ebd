/*
 * Keeps one journal message per tool call, found again by its "tool-" id, so a repeated status
 * edits that message or leaves it alone instead of adding another.
 */
#include "session_events/tool_steps.hpp"

#include "foundation/logging/warn_if_failed.hpp"
#include "agent/content/tool_call_identity.hpp"
#include "store/messages.hpp"

namespace pelmor {

bool is_journal_tool_status(std::string_view status)
{
    return status == "completed" || status == "failed" || status == "error" || status == "cancelled";
}

void store_tool_step(std::string_view session_id, std::string const& tool_call_id, std::string_view status,
    std::string const& label, Timestamp now)
{
    auto const id = "tool-" + tool_call_id;
    bool unchanged = false;
    auto stored = update_session_messages(session_id, [&](std::vector<ChatMessageStored>& list) -> Result<void> {
        for (auto& existing : list) {
            if (existing.id != id)
                continue;
            if (!is_richer_tool_label(existing.content, label)) {
                // The error makes the update end without a save, and `unchanged` keeps this
                // expected case out of the warnings below.
                unchanged = true;
                return fail(Errc::failed, "label not richer"); // nothing to write
            }
            existing.content = label;
            existing.marker = "tool_step";
            return {};
        }
        ChatMessageStored step;
        step.id = id;
        step.role = "tool";
        step.content = label;
        step.created_at = now;
        // Set only when the step is created: a cancelled call is not an error, and a later richer
        // label leaves this flag and the time as they were.
        step.is_error = status == "error" || status == "failed";
        step.marker = "tool_step";
        list.push_back(std::move(step));
        return {};
    });
    if (!unchanged)
        logging::warn_if_failed(stored, "session", "storing the tool step");
}

} // namespace pelmor
