#include "media/file_sender.hpp"
#include "core/executors.hpp"

#include "platform/socket_send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pelmor::media {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// One system call moves at most this much, so one connection never holds its strand long.
static constexpr std::uint64_t slice = 4 * 1024 * 1024;

// Without a way to send a file directly, parts are read in slices of 256 KiB and written one
// after another, so a large file still never sits in memory whole.
static asio::awaitable<std::expected<void, SendFault>> read_and_write(asio::ip::tcp::socket& socket,
    std::string_view head, MediaFile& file, std::uint64_t start, std::uint64_t length)
{
    constexpr std::uint64_t read_slice = 256 * 1024;
    auto [head_error, head_written] = co_await asio::async_write(socket, asio::buffer(head), nothrow_awaitable);
    if (head_error)
        co_return std::unexpected(SendFault::peer);
    for (std::uint64_t done = 0; done < length;) {
        auto part = file.read_part(start + done, std::min(read_slice, length - done));
        if (!part)
            co_return std::unexpected(part.error().fault == ReadFault::shrank ? SendFault::shrank : SendFault::read);
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(*part), nothrow_awaitable);
        if (error)
            co_return std::unexpected(SendFault::peer);
        done += written;
    }
    co_return std::expected<void, SendFault> {};
}

asio::awaitable<std::expected<void, SendFault>> send_file_part(asio::ip::tcp::socket& socket, std::string_view head,
    MediaFile& file, std::uint64_t start, std::uint64_t length, std::chrono::steady_clock::duration idle_limit)
{
    if (!platform::can_send_file())
        co_return co_await read_and_write(socket, head, file, start, length);
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec)
        co_return std::unexpected(SendFault::peer);
    asio::steady_timer timer(socket.get_executor());
    // The socket's buffer is full: wait until the peer has read some, or give up on a peer
    // that stopped reading.
    auto writable = [&]() -> asio::awaitable<bool> {
        timer.expires_after(idle_limit);
        auto woke = co_await (socket.async_wait(asio::ip::tcp::socket::wait_write, nothrow_awaitable)
            || timer.async_wait(nothrow_awaitable));
        co_return woke.index() == 0 && !std::get<0>(std::get<0>(woke));
    };
    auto fault = [](platform::SendStep step) {
        return step == platform::SendStep::end_of_file ? SendFault::shrank
            : step == platform::SendStep::failed       ? SendFault::read
                                                       : SendFault::peer;
    };
    int fd = socket.native_handle();
    while (!head.empty()) {
        auto sent = platform::send_bytes(fd, head, length > 0);
        if (sent.step == platform::SendStep::progressed)
            head.remove_prefix(sent.bytes);
        else if (sent.step != platform::SendStep::would_block)
            co_return std::unexpected(SendFault::peer);
        else if (!co_await writable())
            co_return std::unexpected(SendFault::peer);
    }
    // The system copies from the page cache to the socket: the bytes never enter our memory.
    std::uint64_t offset = start;
    std::uint64_t left = length;
    while (left > 0) {
        auto sent = platform::send_file_slice(fd, file.descriptor(), offset, static_cast<std::size_t>(std::min(left, slice)));
        if (sent.step == platform::SendStep::progressed)
            left -= sent.bytes;
        else if (sent.step != platform::SendStep::would_block)
            co_return std::unexpected(fault(sent.step));
        else if (!co_await writable())
            co_return std::unexpected(SendFault::peer);
    }
    co_return std::expected<void, SendFault> {};
}

} // namespace pelmor::media
