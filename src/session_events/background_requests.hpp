#pragma once

// The agent's requests that wait for the user, for a chat in the background.

#include "session_events/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pelmor {

// Answers the request at once when the chat's policy decides it; otherwise keeps it pending
// on the chat and draws the user's attention with session://background_permission.
boost::asio::awaitable<void> apply_background_permission(
    EventContext ctx, std::string session_id, acp::event::Permission event);

// The id of a request as the number the chat records, or nothing for an id of another kind.
[[nodiscard]] std::optional<std::uint64_t> rpc_id_number(acp::RpcId const& id);

} // namespace pelmor
