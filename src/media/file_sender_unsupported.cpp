#include "media/file_sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pelmor::media {

namespace asio = boost::asio;

// Without sendfile the part is read in slices of 256 KiB and written one after another, so a
// large file still never sits in memory whole.
asio::awaitable<std::expected<void, SendFault>> send_file_part(asio::ip::tcp::socket& socket, std::string_view head,
    MediaFile& file, std::uint64_t start, std::uint64_t length, std::chrono::steady_clock::duration)
{
    constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);
    constexpr std::uint64_t slice = 256 * 1024;
    auto [head_error, head_written] = co_await asio::async_write(socket, asio::buffer(head), nothrow_awaitable);
    if (head_error)
        co_return std::unexpected(SendFault::peer);
    for (std::uint64_t done = 0; done < length;) {
        auto part = file.read_part(start + done, std::min(slice, length - done));
        if (!part)
            co_return std::unexpected(part.error().fault == ReadFault::shrank ? SendFault::shrank : SendFault::read);
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(*part), nothrow_awaitable);
        if (error)
            co_return std::unexpected(SendFault::peer);
        done += written;
    }
    co_return std::expected<void, SendFault> {};
}

} // namespace pelmor::media
