/*
 * Tests two ways of running work in the background: coroutines in a TaskGroup and blocking jobs on
 * a BlockingLane. The group tests spawn tasks, cancel them or let them end, and read the shared
 * counters once the tasks are known to be over. The lane test holds its jobs at a gate, so that
 * the number running at once can be observed. Waits for completion have a limit, so a task that
 * never ends fails the test instead of hanging it.
 */
#include "core/executors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelmor {
namespace {

    namespace asio = boost::asio;

    // Collects what the group reports as escaped. The handler keeps a pointer to this object, so
    // the object is declared before its group and destroyed after it. The mutex is there because
    // reports can come from other threads.
    struct Escapes {
        std::mutex mutex;
        std::vector<std::string> reports;

        TaskGroup::EscapeHandler handler()
        {
            return [this](std::string_view task, std::exception_ptr error) {
                std::string what = "?";
                try {
                    // Rethrowing is how the text is reached, since an exception_ptr gives no
                    // direct access to what it holds.
                    std::rethrow_exception(error);
                } catch (std::exception const& e) {
                    what = e.what();
                }
                std::lock_guard lock(mutex);
                reports.push_back(std::string(task) + ": " + what);
            };
        }
    };

    // Waits an hour unless cancelled; counts the waits that were cancelled.
    asio::awaitable<void> long_wait(std::atomic<int>* aborted)
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        boost::system::error_code ec;
        // The error goes into ec instead of being thrown, so a cancelled wait still gets to the
        // count below.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted)
            ++*aborted;
    }

    // Waits an hour unless cancelled, and lets the cancellation escape as an exception.
    asio::awaitable<void> long_wait_throwing()
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
    }

    // The promise is shared and held by the coroutine itself, so it exists for as long as the task
    // may need it. The count is raised before the signal, so whoever sees the signal also sees the
    // new count.
    asio::awaitable<void> long_wait_then_signal(std::atomic<int>* aborted, std::shared_ptr<std::promise<void>> ended)
    {
        co_await long_wait(aborted);
        ended->set_value();
    }

    asio::awaitable<void> quick(std::atomic<int>* done)
    {
        ++*done;
        co_return;
    }

    // Takes the text by value: the coroutine may run after the caller's argument is gone, and a
    // reference would dangle.
    asio::awaitable<void> throws(std::string text)
    {
        throw std::runtime_error(text);
        // Never reached, but its presence makes this function a coroutine. Without it the
        // exception would leave the call itself and not the spawned task.
        co_return;
    }

} // namespace

TEST(TaskGroup, CancelAllStopsWaitingTasksAndJoinSeesThemEnd)
{
    Escapes escapes;
    TaskGroup group(escapes.handler());
    std::atomic<int> aborted { 0 };
    for (int i = 0; i < 3; ++i)
        group.spawn(runtime_executor(), "wait", long_wait(&aborted));
    // A task that lets the cancellation escape as an exception was stopped, not broken.
    group.spawn(runtime_executor(), "wait and throw", long_wait_throwing());
    // With no time allowed, join only tells whether the tasks are over. It must leave them
    // running, as the count of four on the next line shows.
    EXPECT_FALSE(group.join(std::chrono::milliseconds(0)));
    EXPECT_EQ(group.running(), 4u);
    group.cancel_all();
    ASSERT_TRUE(group.join(std::chrono::seconds(30)));
    // Three and not four, because the throwing task has no counter. Its cancellation must also be
    // missing from the reports.
    EXPECT_EQ(aborted.load(), 3);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_TRUE(escapes.reports.empty());
}

TEST(TaskGroup, TasksThatEndOnTheirOwnLeaveTheGroupAndEscapesAreReported)
{
    struct Case {
        std::string name;
        int quick_tasks;
        std::vector<std::string> failures;
    };
    std::vector<Case> const cases = {
        { "none", 0, {} },
        { "quick only", 5, {} },
        { "one throws", 2, { "boom" } },
        { "two throw", 0, { "first", "second" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Escapes escapes;
        TaskGroup group(escapes.handler());
        std::atomic<int> done { 0 };
        for (int i = 0; i < c.quick_tasks; ++i)
            group.spawn(runtime_executor(), "quick", quick(&done));
        for (auto const& text : c.failures)
            group.spawn(runtime_executor(), "failing", throws(text));
        ASSERT_TRUE(group.join(std::chrono::seconds(30)));
        EXPECT_EQ(done.load(), c.quick_tasks);
        std::vector<std::string> expected;
        for (auto const& text : c.failures)
            expected.push_back("failing: " + text);
        std::lock_guard lock(escapes.mutex);
        // Two failing tasks may report in either order, so both lists are sorted before they are
        // compared.
        std::sort(escapes.reports.begin(), escapes.reports.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(escapes.reports, expected);
    }
}

TEST(TaskGroup, TasksOutliveTheGroupObject)
{
    std::atomic<int> aborted { 0 };
    auto ended = std::make_shared<std::promise<void>>();
    auto waited = ended->get_future();
    auto group = std::make_unique<TaskGroup>(nullptr);
    group->spawn(runtime_executor(), "wait", long_wait_then_signal(&aborted, ended));
    group->cancel_all();
    group.reset(); // the task still ends, and its bookkeeping is still there when it does
    // There is no group left to join, so the future is the only sign of the end. Waiting for it
    // also keeps the local counter alive while the task uses it.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(aborted.load(), 1);
}

TEST(BlockingLane, RunsAtMostItsLimitAtOnceAndEveryJobRuns)
{
    struct Case {
        std::size_t limit;
        int jobs;
    };
    // The pairs cover more jobs than slots, equal numbers, and fewer jobs than slots.
    for (auto const& c : std::vector<Case> { { 1, 4 }, { 2, 6 }, { 3, 3 }, { 4, 2 } }) {
        SCOPED_TRACE(c.limit);
        BlockingLane lane(c.limit);
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
        int most = 0;
        int finished = 0;
        bool open = false;
        std::vector<int> started;
        for (int i = 0; i < c.jobs; ++i) {
            // The index is copied because the loop goes on changing it. The rest is captured by
            // reference, so the jobs must be finished with these locals before the round ends.
            lane.post([&, i] {
                std::unique_lock lock(mutex);
                started.push_back(i);
                // Records the peak, counting this job as running before the comparison.
                most = std::max(most, ++running);
                changed.notify_all();
                // The wait lets go of the mutex while the job keeps its slot, so other jobs can
                // start and be counted. If jobs ended at once, the limit might never be reached.
                changed.wait(lock, [&] { return open; });
                --running;
                ++finished;
                changed.notify_all();
            });
        }
        // With limit 2 and 6 jobs, two can start; with limit 4 and 2 jobs, also two.
        auto const first_wave = std::min<int>(static_cast<int>(c.limit), c.jobs);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return running == first_wave; }));
            // Pending covers running and queued jobs alike: with limit 2 and 6 jobs, two are at
            // the gate, four are waiting, and the result is 6.
            EXPECT_EQ(lane.pending(), static_cast<std::size_t>(c.jobs));
            open = true;
            changed.notify_all();
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished == c.jobs; }));
        }
        // Read after the jobs have finished, so it also covers those started once the gate was
        // open.
        EXPECT_EQ(most, first_wave);
        std::vector<int> in_order(c.jobs);
        std::iota(in_order.begin(), in_order.end(), 0);
        if (c.limit == 1) {
            EXPECT_EQ(started, in_order); // one at a time: in arrival order
        }
        // With several slots the starting order is not fixed. Sorted, the list must hold each
        // index once, so no job was lost or run twice.
        std::sort(started.begin(), started.end());
        EXPECT_EQ(started, in_order);
        // The last job's slot is given back just after it returns.
        for (int i = 0; i < 30000 && lane.pending() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(lane.pending(), 0u);
    }
}

} // namespace pelmor
