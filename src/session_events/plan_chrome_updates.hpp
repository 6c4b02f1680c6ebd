#pragma once

// Folds each plan event of the agent into the chat's stored plan-bar state.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// Applies a plan update (no request id) or a plan approval request (with one) to the chat's
// plan chrome: new body and entries, the approval gate, the bar shown again unless the user
// closed it for this same plan. Reads and writes the chat's plan_chrome.json; a failed write
// is dropped. Does nothing for a blank session id or a chat whose folder is gone.
void apply_plan_to_chrome(std::string_view session_id, nlohmann::json const& entries,
    std::optional<std::string> const& body, std::optional<std::uint64_t> rpc_id,
    std::optional<std::string> const& tool_call_id);

} // namespace pelmor
