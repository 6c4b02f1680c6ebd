#pragma once

// The composer's effort and mode reaching the live chat.

#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace pelmor {

// Gives the live chat a new reasoning effort: 2 to 32 ASCII letters, digits, "-" or "_" after
// trimming, else "invalid effort: <text>". A changed effort restarts an idle agent so that its
// next prompt runs with it. Without a live chat it only validates.
boost::asio::awaitable<Result<void>> apply_live_effort(ManagerHandle manager, std::string effort);

// Gives the live chat a new mode ("agent", "plan" or "ask", any case, trimmed; else
// "invalid mode: <text>") and tells its agent through session/set_mode; a refused request
// restarts the agent instead. An unchanged mode sends nothing.
boost::asio::awaitable<Result<void>> apply_live_mode(ManagerHandle manager, std::string mode);

} // namespace pelmor
