#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// One chat's plan-panel state, stored as "plan_chrome.json" in the chat's folder.
struct PlanChromeStored {
    std::string title;
    std::string body;
    nlohmann::json entries; // verbatim, null when missing
    bool waiting = false;
    bool visible = false;
    std::optional<std::uint64_t> rpc_id;
    std::optional<std::string> tool_call_id;
    bool bar_dismissed = false;
    bool user_closed = false;
    std::optional<std::string> closed_tool_call_id;
    std::optional<std::uint64_t> closed_rpc_id;
    bool gate_stale = false;
    bool awaiting_agent_approval = false;
    std::string updated_at;
};

// Reads the record from its object form or its array form (fields in declared order);
// missing fields take their defaults. The reader's message on failure.
[[nodiscard]] Result<PlanChromeStored> plan_chrome_from_json(nlohmann::json const& value);

// All fourteen keys in declared order; absent optional fields as null.
[[nodiscard]] nlohmann::ordered_json plan_chrome_to_json(PlanChromeStored const& record);

// The chat's stored record; nothing for a blank or unusable id, a missing, blank or
// unreadable file. Never logs.
[[nodiscard]] std::optional<PlanChromeStored> load_plan_chrome(std::string_view session_id);

// Stores the record as the chat's plan chrome (body and entries cut, "updatedAt" filled
// when empty) through the locked atomic writer. Blocks on the file lock.
[[nodiscard]] Result<void> save_plan_chrome(std::string_view session_id, PlanChromeStored const& record);

// Without NUL characters and, past 200,000 bytes, cut on a character boundary with "…".
[[nodiscard]] std::string truncate_plan_body(std::string_view text);

// The current UTC time as RFC 3339 with "+00:00" and as many fraction digits as needed.
[[nodiscard]] std::string rfc3339_utc_now();

} // namespace pelmor
