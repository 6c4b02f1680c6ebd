#pragma once

// The live event dispatcher: every event of every agent process passes through here, one at a
// time per process, and lands on the live chat, on exactly one background chat, or nowhere.

#include "agent/acp/agent_events.hpp"
#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// Where routing sends one event.
struct ApplyTarget {
    enum class Kind : std::uint8_t { nowhere, live, background };
    Kind kind = Kind::nowhere;
    std::string session_id; // The background chat's id; empty otherwise.
    bool operator==(ApplyTarget const&) const = default;
};

// Decides which chat an event of `process_id` naming `agent_session_id` belongs to. Takes the
// live and background locks one after the other, never both.
[[nodiscard]] ApplyTarget route_agent_event(
    SessionManager& manager, std::string_view process_id, std::optional<std::string> const& agent_session_id);

// Applies one event. Returns once everything it causes is done, replies to the agent and the
// background dispatch included, so the caller can take the next event of the process.
boost::asio::awaitable<void> dispatch_live_event(
    ManagerHandle manager, std::string process_id, acp::AgentEventEnvelope envelope);

// Makes dispatch_live_event the session manager's event dispatcher.
void install_live_event_dispatcher();

// The log name of an event's kind: "state", "stream", "tool_call", … "process_exited".
[[nodiscard]] std::string_view event_kind_name(acp::AgentEvent const& event);

} // namespace pelmor
