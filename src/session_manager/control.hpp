#pragma once

// The user's hand on a running turn: stop it, and disconnect the live chat.

#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace pelmor {

// What the stop hands to the agent once the runtime's lock is released.
struct CancelledTurn {
    AgentHandle client;
    std::optional<std::string> agent_session_id;
    std::optional<std::uint64_t> permission_rpc_id;
    std::optional<std::uint64_t> plan_rpc_id;
    std::optional<std::uint64_t> ask_user_rpc_id;
};

// Runs with the runtime's lock held: stops the mock stream, takes the open permission, plan and
// question requests out (the stop answers each "cancelled"), stores the turn_cancelled marker
// when a turn was running and returns the runtime to ready.
[[nodiscard]] CancelledTurn mark_turn_cancelled(SessionRuntime& runtime, Instant now);

boost::asio::awaitable<Result<SessionStateView>> stop_turn(
    ManagerHandle manager, std::optional<std::string> session_id);

boost::asio::awaitable<SessionStateView> disconnect_session(ManagerHandle manager);

// The user's answers to the agent's permission, plan and question requests.
struct PermissionAnswer {
    std::optional<std::string> session_id;
    std::uint64_t request_id = 0;
    std::string decision;
    std::optional<std::string> option_id;
    std::optional<std::string> scope_key;
    std::optional<nlohmann::json> options;
    std::optional<std::string> tool_name;
};
boost::asio::awaitable<Result<SessionStateView>> resolve_permission(ManagerHandle manager, PermissionAnswer answer);
boost::asio::awaitable<Result<SessionStateView>> resolve_plan(ManagerHandle manager,
    std::optional<std::string> session_id, std::optional<std::uint64_t> request_id, std::string decision,
    std::optional<std::string> feedback);
boost::asio::awaitable<Result<SessionStateView>> resolve_ask_user(ManagerHandle manager,
    std::optional<std::string> session_id, std::optional<std::uint64_t> request_id, std::string decision,
    std::optional<nlohmann::json> answers);

// Stores the user's interjection in the running turn and opens a new assistant message after
// it. Runs with the runtime's lock held.
[[nodiscard]] Result<void> append_interjection(SessionRuntime& runtime, ChatMessageStored const& message,
    std::string const& session_id, std::string const& turn_id, Instant now);

// Configuration changes reaching running agents: every process recycled (the live chat stays
// as a shell without one); the idle live chat moved to a new process at its next send; a new
// model or permission policy for the live chat.
boost::asio::awaitable<void> recycle_all_agents(ManagerHandle manager, std::string reason);
boost::asio::awaitable<void> soft_respawn_live_agent(ManagerHandle manager, std::string reason);
// The soft respawn of a configuration change that names no reason of its own ("settings").
boost::asio::awaitable<void> soft_respawn_for_settings(ManagerHandle manager);
// Hands the idle live agent its project's current MCP server list in place; when that cannot
// be done (no agent session, turn work, no project, a failed request) the live chat is soft
// respawned instead.
boost::asio::awaitable<void> update_mcp_servers_live(ManagerHandle manager);
boost::asio::awaitable<Result<void>> apply_session_model(ManagerHandle manager, std::string model_id);
boost::asio::awaitable<Result<void>> apply_session_policy(ManagerHandle manager, std::string policy_text);

// The `sessions` entry of session://permissions_invalidated for one runtime, when it has an
// open request.
[[nodiscard]] std::optional<nlohmann::json> permissions_invalidated_payload(SessionRuntime const& runtime);
void emit_permissions_invalidated(std::string_view reason, std::vector<nlohmann::json> const& entries);

} // namespace pelmor
