#pragma once

// The payloads and texts of the agent's notices: token usage, context compaction, provider
// retries, hook runs and goal progress.

#include "agent/acp/agent_events.hpp"
#include "store/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor {

// session://usage: the chat's id and the twelve figures (null when absent) and the source.
[[nodiscard]] nlohmann::ordered_json usage_payload(std::string_view session_id, acp::UsageSnapshot const& usage);

// "context_compact|auto|tokens:120000->30000" and the like, with the summary on a line of its
// own when there is one.
[[nodiscard]] std::string compaction_notice_text(acp::CompactionSnapshot const& compaction);

// The journal entry of a compaction: a tool-role message with the marker "context_compact".
[[nodiscard]] ChatMessageStored compaction_notice_message(
    std::string message_id, acp::CompactionSnapshot const& compaction, Timestamp created_at);

[[nodiscard]] nlohmann::ordered_json context_compact_payload(
    std::string_view session_id, std::string_view message_id, acp::CompactionSnapshot const& compaction);

// `maxRetries` is the agent's budget held between 1 and the host cap.
[[nodiscard]] nlohmann::ordered_json retry_payload(acp::event::Retry const& retry, bool aborting);

[[nodiscard]] nlohmann::ordered_json hook_payload(std::string_view session_id, acp::event::Hook const& hook);

[[nodiscard]] nlohmann::ordered_json goal_payload(std::string_view session_id, acp::GoalProgress const& goal);

} // namespace pelmor
