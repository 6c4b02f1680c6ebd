#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

namespace pelmor {

// The shared asynchronous run time on which asynchronous commands and background tasks
// run. Started on first use, with a few worker threads; lives until the process ends.
[[nodiscard]] boost::asio::any_io_executor runtime_executor();

// The pool for work that blocks (file walks, dialogs, child runs), kept apart from the run
// time's workers so a slow disk never stalls other commands. Started on first use.
[[nodiscard]] boost::asio::any_io_executor blocking_executor();

// Runs `work` on the blocking pool and resumes the calling coroutine on its own executor
// with the result. A `work` that throws gives the error text "blocking task failed: <what>".
template<typename F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(F work)
{
    using Value = std::invoke_result_t<F&>;
    auto home = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(boost::asio::bind_executor(blocking_executor(), boost::asio::use_awaitable));
    std::expected<Value, std::string> outcome = std::unexpected(std::string());
    try {
        if constexpr (std::is_void_v<Value>) {
            work();
            outcome = {};
        } else {
            outcome = work();
        }
    } catch (std::exception const& e) {
        outcome = std::unexpected("blocking task failed: " + std::string(e.what()));
    } catch (...) {
        outcome = std::unexpected(std::string("blocking task failed: unknown exception"));
    }
    co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
    co_return outcome;
}

} // namespace pelmor
