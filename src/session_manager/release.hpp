#pragma once

// What the chat commands ask of the manager when a chat's record changes under a running
// runtime: a deletion, a new title, any other saved setting.

#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace pelmor {

// Before the chat is deleted: stops its running turn and drops its runtime (live, background
// or parked) and its tool identities, and stops its agent process when no other chat holds
// it. Runs under the connect lock, so no connect or send of the chat is half done meanwhile.
// Fails only when a running turn cannot be stopped; the chat is then left as it was.
boost::asio::awaitable<Result<void>> release_session(ManagerHandle manager, std::string session_id);

// Replaces the record copy of the chat's runtime (live, background or parked) with `meta`,
// just saved, so no later write of the runtime brings the old settings back.
void refresh_session_meta(SessionManager& manager, SessionMeta const& meta);

} // namespace pelmor
