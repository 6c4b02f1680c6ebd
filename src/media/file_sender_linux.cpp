#include "media/file_sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace pelmor::media {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// One sendfile call moves at most this much, so one connection never holds its strand long.
static constexpr std::uint64_t slice = 4 * 1024 * 1024;

// sendfile has no flag against SIGPIPE: a peer that hung up must come back as EPIPE, not end
// the application.
static void ignore_sigpipe_once()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

static SendFault fault_of(int error)
{
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN ? SendFault::peer : SendFault::read;
}

asio::awaitable<std::expected<void, SendFault>> send_file_part(asio::ip::tcp::socket& socket, std::string_view head,
    MediaFile& file, std::uint64_t start, std::uint64_t length, std::chrono::steady_clock::duration idle_limit)
{
    constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);
    ignore_sigpipe_once();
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
    int fd = socket.native_handle();
    // The head goes out with MSG_MORE, so it shares its first packet with the body.
    while (!head.empty()) {
        auto n = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | (length > 0 ? MSG_MORE : 0));
        if (n >= 0) {
            head.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!co_await writable())
                co_return std::unexpected(SendFault::peer);
        } else if (errno != EINTR) {
            co_return std::unexpected(SendFault::peer);
        }
    }
    // The kernel copies from the page cache to the socket: the bytes never enter our memory.
    auto offset = static_cast<off_t>(start);
    std::uint64_t left = length;
    while (left > 0) {
        auto n = ::sendfile(fd, file.descriptor(), &offset, std::min(left, slice));
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            co_return std::unexpected(SendFault::shrank);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!co_await writable())
                co_return std::unexpected(SendFault::peer);
        } else if (errno != EINTR) {
            co_return std::unexpected(fault_of(errno));
        }
    }
    co_return std::expected<void, SendFault> {};
}

} // namespace pelmor::media
