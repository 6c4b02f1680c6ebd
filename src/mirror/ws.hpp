#pragma once

#include "mirror/host.hpp"
#include "mirror/wire_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <optional>

namespace pelmor {

using MirrorWebSocket = boost::beast::websocket::stream<MirrorWireStream>;

// The largest message a phone may send; a larger one ends that phone's connection only.
inline constexpr std::size_t mirror_ws_message_max = 64 * 1024 * 1024;

// One phone's session on an accepted WebSocket, until the phone goes, a send fails or misses
// its deadline, or the host sends a close-all after `admitted_close_count` (the broadcast's
// close_all_count when the phone's token was checked): the hello first, then host events and
// the answers to the phone's requests, one request at a time. A close ends the session at
// once, even while a frame to the phone is still being written. Runs on the connection's
// strand. The phone is already counted in the host's client count (by the admission); the
// session counts it out.
boost::asio::awaitable<void> run_mirror_ws_client(MirrorWebSocket ws, std::shared_ptr<MirrorHost> host,
    std::optional<MirrorHostContext> context, std::uint64_t admitted_close_count);

} // namespace pelmor
