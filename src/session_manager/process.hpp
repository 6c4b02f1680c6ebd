#pragma once

// The agent process pool: counting bindings against the process limit, reclaiming parked
// processes, moving chats between the live slot, the background map and the parked map when
// the focus changes, and the tasks that stop or evict a process.

#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor {

struct AppSettings;

[[nodiscard]] std::uint32_t effective_max_agents(std::uint32_t stored);
[[nodiscard]] std::uint32_t effective_idle_minutes(std::uint32_t stored);

[[nodiscard]] std::uint32_t count_active_agents(SessionManager& manager);
void prune_dead_parked(SessionManager& manager);
void prune_dead_background(SessionManager& manager);

void emit_idle_recycled(std::string_view session_id, std::string_view reason);
void emit_process_limit(std::string_view session_id, std::uint32_t limit);
[[nodiscard]] std::string process_limit_message(std::uint32_t limit);

// True when a live or background chat other than `except_session` is bound to the process.
[[nodiscard]] bool process_bound_to_active_chat(
    SessionManager& manager, std::string_view process_id, std::string_view except_session = {});
// True when any slot (live, background, parked, prewarm) still holds the process.
[[nodiscard]] bool process_bound_anywhere(SessionManager& manager, std::string_view process_id);

// Drops one reference to a process whose binding was just removed; when no slot holds the
// process any more and it still runs, it is stopped in the background so it never lingers.
void release_binding(SessionManager& manager, std::string process_id, AgentHandle client);

// Reclaims up to `need` parked process groups, the longest idle first.
boost::asio::awaitable<void> recycle_parked_for_limit(ManagerHandle manager, std::uint32_t need);

// The gate before a chat binds to a process (adopting a running one or starting one): true
// when there is room; otherwise the live runtime carries the PROCESS_LIMIT error and the
// events have gone out.
boost::asio::awaitable<bool> check_process_capacity(ManagerHandle manager, std::string session_id, std::uint32_t limit);

// Detached tasks: stop a process; ask a shared process to forget one agent session.
void spawn_stop_process(SessionManager& manager, AgentHandle client);
void spawn_evict_agent_session(SessionManager& manager, AgentHandle client, std::string agent_session_id);
boost::asio::awaitable<void> stop_process_task(AgentHandle client);
boost::asio::awaitable<void> evict_agent_session(AgentHandle client, std::string agent_session_id);

// Empties the live slot: busy chats go to the background, idle submitted ones are parked,
// viewed-only ones give their process back.
void vacate_live_slot(SessionManager& manager);
// Focus switch plus the session://runtime announcement of the chat that left.
void release_live_session(SessionManager& manager);
void park_ready_background_session(SessionManager& manager, std::string const& session_id);
void park_ready_background_sessions(SessionManager& manager);

// Takes the chat out of the parked map as a ready runtime; nothing when absent or dead.
[[nodiscard]] std::optional<SessionRuntime> unpark_session(SessionManager& manager, std::string const& session_id);

// Makes sure the chat can run a prompt where it is (live or background).
[[nodiscard]] Result<void> make_promptable(SessionManager& manager, std::string const& session_id);

// The process_budget_snapshot answer.
[[nodiscard]] nlohmann::ordered_json process_budget_snapshot(SessionManager& manager, AppSettings const& settings);

} // namespace pelmor
