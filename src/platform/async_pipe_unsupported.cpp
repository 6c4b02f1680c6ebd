/*
 * Stands in for pipes where there is no implementation: making a pipe fails and a read or write
 * completes with not_supported, so callers need no platform switch of their own.
 */
#include "platform/async_pipe.hpp"

namespace asio = boost::asio;

namespace pelmor::platform {

// Empty, but it must be a complete type here for the unique_ptr to create and destroy it.
struct AsyncPipe::Impl { };

AsyncPipe::AsyncPipe(asio::any_io_executor, NativeHandle)
    : m_impl(std::make_unique<Impl>())
{
}

AsyncPipe::AsyncPipe(AsyncPipe&&) noexcept = default;
AsyncPipe& AsyncPipe::operator=(AsyncPipe&&) noexcept = default;
AsyncPipe::~AsyncPipe() = default;

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> AsyncPipe::read_some(std::span<char>)
{
    co_return std::pair { make_error_code(boost::system::errc::not_supported), std::size_t { 0 } };
}

asio::awaitable<boost::system::error_code> AsyncPipe::write_all(std::string_view)
{
    co_return make_error_code(boost::system::errc::not_supported);
}

void AsyncPipe::close() { }

Result<std::pair<NativeHandle, NativeHandle>> make_pipe()
{
    return fail(Errc::unsupported, "pipe: not implemented on this platform");
}

void close_native_handle(NativeHandle) { }

} // namespace pelmor::platform
