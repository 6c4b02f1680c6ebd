#pragma once

#include "agent/acp/agent_events.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// Pure readers that turn the agent's many spellings into event records.
namespace pelmor::acp {

// The PermissionRequest event for a session/request_permission request.
[[nodiscard]] PermissionRequest parse_permission_request(RpcId rpc_id, nlohmann::json const& params);

struct AskUserParams {
    std::vector<AskUserQuestion> questions;
    std::optional<std::string> tool_call_id;
};

[[nodiscard]] AskUserParams parse_ask_user_params(nlohmann::json const& params);
[[nodiscard]] std::optional<AskUserQuestion> parse_ask_user_question(nlohmann::json const& value, std::size_t position);

// Usage counters of one session/update, or nothing when it carries none.
[[nodiscard]] std::optional<UsageSnapshot> extract_usage_snapshot(std::string_view kind, nlohmann::json const& update);

// The usage that comes with a prompt result (source "turn_completed").
[[nodiscard]] UsageSnapshot usage_from_prompt_result(nlohmann::json const& usage);

[[nodiscard]] std::optional<GoalProgress> extract_goal_progress(nlohmann::json const& update);
[[nodiscard]] std::optional<CompactionSnapshot> extract_compaction_snapshot(
    std::string_view kind, nlohmann::json const& update);

// The JSON-number rule of usage counters: integers as they are, negatives 0, fractions
// truncated, saturating at the top of the 64-bit range. Non-numbers give nothing.
[[nodiscard]] std::optional<std::uint64_t> lenient_count(nlohmann::json const& value);

} // namespace pelmor::acp
