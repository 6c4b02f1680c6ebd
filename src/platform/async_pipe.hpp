#pragma once

#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace pelmor::platform {

// A native pipe handle (a descriptor here, a HANDLE on Windows) carried as a number.
using NativeHandle = std::intptr_t;

// One end of a pipe driven by the I/O loop: a child's standard input, output or error.
// It owns the handle and closes it when it goes.
class AsyncPipe {
public:
    AsyncPipe(boost::asio::any_io_executor executor, NativeHandle handle);
    AsyncPipe(AsyncPipe&&) noexcept;
    AsyncPipe& operator=(AsyncPipe&&) noexcept;
    ~AsyncPipe();

    // Reads what is there (at least one byte), or end of stream as an error.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> buffer);
    // Writes all of `data`; honours cancellation of the awaiting coroutine.
    boost::asio::awaitable<boost::system::error_code> write_all(std::string_view data);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A fresh pipe, both ends closed on exec: {read end, write end}.
[[nodiscard]] Result<std::pair<NativeHandle, NativeHandle>> make_pipe();

// Closes a native handle that was never adopted.
void close_native_handle(NativeHandle handle);

} // namespace pelmor::platform
