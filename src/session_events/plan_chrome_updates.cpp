#include "session_events/plan_chrome_updates.hpp"

#include "foundation/logging/warn_if_failed.hpp"
#include "core/unicode_trim.hpp"
#include "store/plan_chrome.hpp"
#include "store/store_files.hpp"

#include <filesystem>

namespace pelmor {

namespace {

    constexpr std::size_t max_plan_entries = 200;

    // A bar the user closed stays closed for the plan it showed: only another approval
    // request or another tool call's plan opens it again.
    bool may_reopen(PlanChromeStored const& stored, std::optional<std::uint64_t> rpc_id, std::string_view tool_call_id)
    {
        bool const same_gate = rpc_id && stored.closed_rpc_id == rpc_id;
        if (!tool_call_id.empty())
            return !((!rpc_id && stored.closed_tool_call_id == tool_call_id) || same_gate);
        return !same_gate && rpc_id.has_value();
    }

} // namespace

void apply_plan_to_chrome(std::string_view session_id, nlohmann::json const& entries,
    std::optional<std::string> const& body, std::optional<std::uint64_t> rpc_id,
    std::optional<std::string> const& tool_call_id)
{
    auto const session = trim_unicode_space(session_id);
    if (session.empty())
        return;
    // The chrome lives in the chat's folder: a plan that arrives for a chat deleted meanwhile
    // must not bring the folder back.
    auto const folder = session_dir(session);
    std::error_code error;
    if (!folder || !std::filesystem::is_directory(*folder, error))
        return;

    auto record = load_plan_chrome(session).value_or(PlanChromeStored {});
    auto const tool = tool_call_id ? trim_unicode_space(*tool_call_id) : std::string_view();

    if (record.user_closed) {
        if (!may_reopen(record, rpc_id, tool))
            return;
        record.user_closed = false;
        record.closed_rpc_id.reset();
        record.closed_tool_call_id.reset();
    }
    if (body) {
        if (auto const trimmed = trim_unicode_space(*body); !trimmed.empty())
            record.body = truncate_plan_body(trimmed);
    }
    if (entries.is_array() && !entries.empty()) {
        record.entries = entries;
        if (record.entries.size() > max_plan_entries)
            record.entries.erase(record.entries.begin() + max_plan_entries, record.entries.end());
    }
    if (rpc_id) {
        record.rpc_id = rpc_id;
        record.gate_stale = false;
        record.awaiting_agent_approval = true;
        record.waiting = false;
    } else if (!record.rpc_id) {
        record.waiting = true;
    }
    if (!tool.empty())
        record.tool_call_id = std::string(tool);
    record.visible = true;
    record.bar_dismissed = false;
    record.updated_at = rfc3339_utc_now();
    logging::warn_if_failed(save_plan_chrome(session, record), "session", "saving the plan chrome");
}

} // namespace pelmor
