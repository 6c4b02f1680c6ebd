#pragma once

#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

// The application's executors. Both pools are started on first use and never destroyed: a
// task may still run, or hold an executor, while static objects go away at exit, and a pool
// that joined its threads then would wait on work that touches what is already gone. Tasks
// are owned by a TaskGroup (coroutines) or a BlockingLane (blocking jobs), never left alone.
namespace pelmor {

// The completion token for awaiting an operation whose error comes back as the first value of a
// tuple instead of an exception.
inline constexpr auto nothrow_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

// The shared asynchronous run time on which asynchronous commands and background tasks
// run. Started on first use, with a few worker threads; lives until the process ends.
[[nodiscard]] boost::asio::any_io_executor runtime_executor();

// The pool for work that blocks (file walks, dialogs, child runs), kept apart from the run
// time's workers so a slow disk never stalls other commands. Started on first use.
[[nodiscard]] boost::asio::any_io_executor blocking_executor();

// Runs `work` on the blocking pool and resumes the calling coroutine on its own executor
// with the result. A `work` that throws gives the error text "blocking task failed: <what>".
template<typename F>
[[nodiscard]] boost::asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking(F work)
{
    using Value = std::invoke_result_t<F&>;
    auto home = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(boost::asio::bind_executor(blocking_executor(), boost::asio::use_awaitable));
    Result<Value> outcome = fail(std::string());
    try {
        if constexpr (std::is_void_v<Value>) {
            work();
            outcome = {};
        } else {
            outcome = work();
        }
    } catch (std::exception const& e) {
        outcome = fail("blocking task failed: " + std::string(e.what()));
    } catch (...) {
        outcome = fail("blocking task failed: unknown exception");
    }
    co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
    co_return outcome;
}

// The answer of a blocking job that returns a Result itself: the pool's failure, or the job's
// own result.
template<typename T>
[[nodiscard]] Result<T> joined(Result<Result<T>> outcome)
{
    if (!outcome)
        return std::unexpected(std::move(outcome).error());
    return std::move(*outcome);
}

// Starts an operation that reports exactly once through the callback it is handed (from any
// thread, at any later time) and resumes the calling coroutine on its own executor with the
// reported value. Nothing is held while it waits, no thread of either pool: for waits that a
// person decides, such as a native dialog.
template<typename T, typename Start>
auto await_callback(Start start)
{
    return boost::asio::async_initiate<boost::asio::use_awaitable_t<> const, void(T)>(
        [start = std::move(start)](auto handler) mutable {
            auto executor = boost::asio::get_associated_executor(handler);
            // The callback is copyable (it may travel in a std::function); the handler is not.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            start([executor, shared](T value) {
                boost::asio::post(executor,
                    [shared, value = std::move(value)]() mutable { std::move(*shared)(std::move(value)); });
            });
        },
        boost::asio::use_awaitable);
}

// The owner of a set of coroutines. spawn starts one on a strand of the given executor;
// cancel_all sends each a terminal cancellation (delivered on its strand, so it reaches the
// wait the task is in); join waits until every task has ended. A task that ends by an
// exception is handed to the group's escape handler (the owner logs it). Destroying the group
// leaves running tasks to end on their own; their bookkeeping is shared with them.
class TaskGroup {
public:
    using EscapeHandler = std::function<void(std::string_view task, std::exception_ptr error)>;

    explicit TaskGroup(EscapeHandler on_escape);
    TaskGroup(TaskGroup const&) = delete;
    TaskGroup& operator=(TaskGroup const&) = delete;

    // `name` says what the task is in the escape handler's report.
    void spawn(boost::asio::any_io_executor executor, std::string name, boost::asio::awaitable<void> task);

    void cancel_all();

    // Blocks until every task has ended or `timeout` has passed; true when none is left. Never
    // call it from a task of the group, nor from the only thread of their executor.
    [[nodiscard]] bool join(std::chrono::milliseconds timeout);

    [[nodiscard]] std::size_t running() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Runs blocking jobs on the blocking pool, at most `limit` at a time; the others wait in
// arrival order. A burst of requests then takes a few of the pool's threads, not all of them,
// and the rest of the application's blocking work keeps moving. Copies share one queue; queued
// jobs keep it alive.
class BlockingLane {
public:
    explicit BlockingLane(std::size_t limit);

    void post(std::function<void()> job);

    // Jobs running or waiting.
    [[nodiscard]] std::size_t pending() const;

private:
    struct State;
    static void run(std::shared_ptr<State> state, std::function<void()> job);
    std::shared_ptr<State> m_state;
};

} // namespace pelmor
