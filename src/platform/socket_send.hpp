#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Sending on a connected, non-blocking socket by its descriptor: a file's bytes straight from
// the page cache, and short writes that tell the system more bytes follow.
namespace pelmor::platform {

enum class SendStep {
    progressed, // `bytes` went out
    would_block, // the socket's buffer is full: wait until it is writable
    end_of_file, // the file has no bytes at the offset (it is shorter than expected)
    peer_gone, // the peer closed or reset the connection
    failed, // anything else, reading the file included
};

struct SendOutcome {
    SendStep step = SendStep::failed;
    std::size_t bytes = 0;
};

// True when send_file_slice works here; otherwise callers read the file and write the bytes.
[[nodiscard]] bool can_send_file();

// Up to `count` bytes of the open file `file` from `offset` onto `socket`; `offset` advances by
// what was sent. A peer that has gone is reported, never raised as a signal.
[[nodiscard]] SendOutcome send_file_slice(int socket, int file, std::uint64_t& offset, std::size_t count);

// Some of `bytes` onto `socket`; with `more_follows` the system may hold them for the next
// send, so a reply head shares its packet with the body.
[[nodiscard]] SendOutcome send_bytes(int socket, std::string_view bytes, bool more_follows);

} // namespace pelmor::platform
