/*
 * Drives one pipe end through Asio's stream descriptor, so a coroutine waits on the I/O loop
 * instead of blocking a thread. Failures come back as values because as_tuple keeps them from
 * being thrown. A moved-from pipe may only be assigned to or destroyed, since reading, writing and
 * closing dereference its emptied pointer.
 */
#include "platform/async_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace pelmor::platform {

struct AsyncPipe::Impl {
    asio::posix::stream_descriptor descriptor;
};

AsyncPipe::AsyncPipe(asio::any_io_executor executor, NativeHandle handle)
    : m_impl(std::make_unique<Impl>(Impl { asio::posix::stream_descriptor(executor, static_cast<int>(handle)) }))
{
}

AsyncPipe::AsyncPipe(AsyncPipe&&) noexcept = default;
AsyncPipe& AsyncPipe::operator=(AsyncPipe&&) noexcept = default;
AsyncPipe::~AsyncPipe() = default;

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> AsyncPipe::read_some(std::span<char> buffer)
{
    auto [error, count] = co_await m_impl->descriptor.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
    co_return std::pair { error, count };
}

asio::awaitable<boost::system::error_code> AsyncPipe::write_all(std::string_view data)
{
    // Repeats partial writes until the data is out or an error stops it. The bytes are not copied,
    // so they must outlive the await; on an error the count already written is dropped.
    auto [error, count] = co_await asio::async_write(
        m_impl->descriptor, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    co_return error;
}

void AsyncPipe::close()
{
    boost::system::error_code ignored;
    m_impl->descriptor.close(ignored);
}

Result<std::pair<NativeHandle, NativeHandle>> make_pipe()
{
    int fds[2];
    // The flag is set as the pipe is made, leaving no gap in which another thread's fork and exec
    // could inherit an end.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(Errc::io, std::string("pipe: ") + std::strerror(errno));
    return std::pair<NativeHandle, NativeHandle> { fds[0], fds[1] };
}

void close_native_handle(NativeHandle handle)
{
    ::close(static_cast<int>(handle));
}

} // namespace pelmor::platform
