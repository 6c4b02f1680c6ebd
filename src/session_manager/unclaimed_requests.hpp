#pragma once

// The agent's requests that wait for the user (permission, plan approval, question) end in one
// of a few ways: the user answers, the chat's policy answers, Stop cancels them, or the
// connection ends. One that no chat took up (no chat on its process, a chat that left, a
// request the handlers could not show) would end in none of them, leaving the agent and the
// prompt's idle clock waiting for an answer nobody will give; it is answered "cancelled" here.

#include "agent/acp/agent_events.hpp"
#include "agent/acp/client.hpp"
#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace pelmor {

// A request that waits for the user, as its event names it.
struct UserRequestRef {
    AgentHandle client;
    std::uint64_t id = 0;
    acp::UserRequestKind kind = acp::UserRequestKind::permission;
};

// The request an event carries, when it is one that waits for the user and its connection
// still exists.
[[nodiscard]] std::optional<UserRequestRef> user_request_of(acp::AgentEvent const& event);

// After its event was dispatched: when the request is still open on its connection and no live
// or background chat holds it as pending, answers it "cancelled".
boost::asio::awaitable<void> settle_unclaimed_request(ManagerHandle manager, UserRequestRef request);

} // namespace pelmor
