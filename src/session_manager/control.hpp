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
    std::optional<std::uint64_t> plan_rpc_id;
    std::optional<std::uint64_t> ask_user_rpc_id;
};

// Runs with the runtime's lock held: stops the mock stream, stores the turn_cancelled marker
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

} // namespace pelmor
