#pragma once

#include "media/media_file.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

// The body of a media reply, sent from the open file straight to the connection: a 30 MiB
// picture or a 2 MiB part of a video never passes through a buffer of its own.
namespace pelmor::media {

enum class SendFault {
    shrank, // the file ended before the promised bytes: the reply cannot be completed
    read, // the file could not be read
    peer, // the connection failed or the peer stopped reading for longer than the limit
};

// Sends the reply head `head` (which announces `length` bytes), then exactly `length` bytes of
// `file` from `start`, on `socket`. On any fault the caller must close the connection: the
// peer sees a body shorter than announced, never zero bytes passed off as the file's content.
// A peer that reads nothing for `idle_limit` is given up.
[[nodiscard]] boost::asio::awaitable<std::expected<void, SendFault>> send_file_part(
    boost::asio::ip::tcp::socket& socket, std::string_view head, MediaFile& file, std::uint64_t start,
    std::uint64_t length, std::chrono::steady_clock::duration idle_limit);

} // namespace pelmor::media
