#pragma once

// The two watchdogs: the idle one gives back processes nobody used for the idle time; the
// tool one sends heartbeats for long tool calls and deals with turns that went silent. Each
// tick is a plain function of the manager and an instant, so tests drive them on a fake clock.

#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelmor {

enum class StallTier : std::uint8_t { pre_first_token, working_tools, post_output, maybe_done };
[[nodiscard]] std::string_view stall_tier_text(StallTier tier);

struct StallNone { };
struct StallHeal {
    std::string session_id;
};
struct StallSoft {
    std::string session_id;
    std::uint32_t stall_seconds = 0;
    StallTier tier = StallTier::pre_first_token;
    bool saw_model_output = false;
    bool saw_tool_activity = false;
};
using StallAction = std::variant<StallNone, StallHeal, StallSoft>;

struct ToolHeartbeat {
    std::string session_id;
    std::vector<std::string> tool_call_ids;
    std::size_t open_count = 0;
};

[[nodiscard]] std::uint32_t effective_stall_seconds(std::uint32_t stored);

[[nodiscard]] std::optional<ToolHeartbeat> collect_tool_heartbeat(SessionRuntime& runtime, Instant now);
[[nodiscard]] StallAction decide_stall_action(SessionRuntime& runtime, std::uint32_t stall_seconds, Instant now);
[[nodiscard]] bool stall_notice_due(Instant last_progress, std::optional<Instant> last_notice,
    std::uint32_t stall_seconds, std::uint32_t notices, Instant now);
[[nodiscard]] bool journal_has_assistant_reply(std::string const& session_id);
void apply_stall_action(SessionManager& manager, StallAction const& action);

// One tick of each watchdog at the given instant, with the settings' values passed in.
boost::asio::awaitable<void> idle_watchdog_tick(ManagerHandle manager, std::uint32_t agent_idle_minutes, Instant now);
void tool_watchdog_tick(SessionManager& manager, std::uint32_t stream_stall_seconds, Instant now);

// Starts both watchdogs on the manager's executor (idle every 30 s, tools every 5 s); they
// run until the executor stops.
void start_watchdogs(ManagerHandle manager);

inline constexpr std::chrono::seconds idle_watchdog_period { 30 };
inline constexpr std::chrono::seconds tool_watchdog_period { 5 };
inline constexpr std::chrono::seconds tool_heartbeat_interval { 25 };

} // namespace pelmor
