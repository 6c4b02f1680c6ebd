#pragma once

// Connecting a chat to an agent process: the no-op, promotion from the background, unparking,
// warm reuse of a running process, and the cold spawn behind the process-limit gate.

#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace pelmor::acp {
class AgentEventReceiver;
}

namespace pelmor {

boost::asio::awaitable<Result<SessionStateView>> connect_session(ManagerHandle manager,
    std::optional<std::string> project_path, std::optional<std::string> session_id, std::optional<std::string> mode);

// Feeds one process's events, in order, to the event dispatch until the channel closes.
boost::asio::awaitable<void> run_event_pump(
    ManagerHandle manager, std::string process_id, acp::AgentEventReceiver events);

// How many event pumps run; each ends once its process's reader and client are gone.
[[nodiscard]] std::size_t running_event_pumps();

[[nodiscard]] std::optional<std::string> project_sandbox_profile(std::optional<std::string> const& project_id);

// Why a running process does not fit a chat ("?" when it does).
[[nodiscard]] std::string describe_reuse_mismatch(
    bool alive, std::optional<LaunchProfile> const& candidate, LaunchProfile const& target);

// Starts and initialises an agent process before any chat needs it. With `replace` a ready
// prewarm is swapped for a fresh one; without it a prewarm starts only when no chat process
// runs. Returns when the slot is settled.
boost::asio::awaitable<void> prewarm_agent(ManagerHandle manager, bool replace);

// How long warm reuse waits for a prewarm that is still starting.
inline constexpr std::chrono::milliseconds prewarm_wait_deadline { 2500 };

} // namespace pelmor
