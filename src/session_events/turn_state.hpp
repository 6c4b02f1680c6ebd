#pragma once

// The turn bookkeeping the dispatchers share: the routing snapshots of the chats that are not
// live, the agent-exit failure, and the requests that die with their agent process.

#include "session_manager/types.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// What routing needs of a chat that is not the live one, copied under its set's lock.
struct RuntimeSnapshot {
    std::string session_id;
    std::string process_id;
    std::optional<std::string> agent_session_id;
    bool prompt_in_flight = false;
};

[[nodiscard]] RuntimeSnapshot background_snapshot(SessionRuntime const& runtime);
// A parked chat never has a prompt in flight.
[[nodiscard]] RuntimeSnapshot parked_snapshot(ParkedSession const& parked);

// fail_with with an AGENT_CRASHED error carrying `message`.
[[nodiscard]] Result<void> fail_with_agent_exit(SessionRuntime& runtime, std::string message);

// The permissions_invalidated entry of the chat's open permission, plan and question
// requests, which are cleared; nothing (and nothing cleared) when none is open.
[[nodiscard]] std::optional<nlohmann::json> take_outstanding_requests(SessionRuntime& runtime);

// Stores the "turn_cancelled|agent_exit" marker that ends a turn the agent's exit cut short,
// and announces it with session://turn_marker.
void write_agent_exit_marker(std::string const& session_id);

// Marks the chat's stored plan approval as dead with its agent, when one is open or was shown.
// Reads and writes plan_chrome.json; a failed save is dropped.
void mark_plan_gate_stale(std::string_view session_id);

} // namespace pelmor
