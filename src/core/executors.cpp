#include "core/executors.hpp"

#include "platform/crash_output.hpp"
#include "platform/heap_policy.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pelmor {

namespace asio = boost::asio;

// The pools are never destroyed, but their threads must not run Asio's code while static
// objects go at exit: Asio finds each thread's state through a thread key that a static object
// deletes, and a pool thread still completing an operation then reads the deleted key. At exit
// (before any static object made before the pools goes) each pool thread is parked in a job
// that never returns, for up to two seconds in all; the threads stay alive (their thread-local
// state stays reachable) and the process ends around them. A thread busy for longer is left
// as before.
namespace {
    struct ExitParking {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned parked { 0 };
        unsigned expected { 0 };
        std::vector<asio::thread_pool*> pools;
        std::vector<unsigned> threads;
    };

    // Made once and never destroyed: parked threads wait on it while the process ends.
    ExitParking& exit_parking()
    {
        static auto* parking = new ExitParking;
        return *parking;
    }

    void park_pools_at_exit()
    {
        auto& parking = exit_parking();
        std::unique_lock lock(parking.mutex);
        for (std::size_t i = 0; i < parking.pools.size(); ++i) {
            for (unsigned n = 0; n < parking.threads[i]; ++n) {
                ++parking.expected;
                asio::post(*parking.pools[i], [&parking] {
                    std::unique_lock parked(parking.mutex);
                    ++parking.parked;
                    parking.changed.notify_all();
                    parking.changed.wait(parked, [] { return false; });
                });
            }
        }
        parking.changed.wait_for(lock, std::chrono::seconds(2), [&] { return parking.parked == parking.expected; });
    }

    void park_at_exit(asio::thread_pool* pool, unsigned threads)
    {
        auto& parking = exit_parking();
        std::lock_guard lock(parking.mutex);
        if (parking.pools.empty())
            std::atexit(park_pools_at_exit);
        parking.pools.push_back(pool);
        parking.threads.push_back(threads);
    }
} // namespace

// Gives each of a new pool's `threads` threads an alternate signal stack, so that a task that
// overflows its stack still leaves a panic record. Every job waits until all have begun, so
// each thread runs exactly one of them.
static asio::thread_pool* with_signal_stacks(asio::thread_pool* pool, unsigned threads)
{
    park_at_exit(pool, threads);
    auto begun = std::make_shared<std::latch>(threads);
    for (unsigned i = 0; i < threads; ++i)
        asio::post(*pool, [begun] {
            platform::install_alternate_signal_stack();
            begun->arrive_and_wait();
        });
    return pool;
}

boost::asio::any_io_executor runtime_executor()
{
    platform::prepare_heap_for_large_answers();
    static unsigned const threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    // Never destroyed: tasks may still hold the executor while static objects go away.
    static auto* pool = with_signal_stacks(new boost::asio::thread_pool(threads), threads);
    return pool->get_executor();
}

boost::asio::any_io_executor blocking_executor()
{
    platform::prepare_heap_for_large_answers();
    // Never destroyed: a task may still hold the executor while static objects go away.
    static auto* pool = with_signal_stacks(new boost::asio::thread_pool(8), 8);
    return pool->get_executor();
}

// ---------------------------------------------------------------- TaskGroup

// True when the task ended by throwing the error of an operation that was cancelled.
static bool is_operation_aborted(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (boost::system::system_error const& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

struct TaskGroup::State {
    // A task's cancellation signal, and whether cancel_all has emitted it.
    struct Stop {
        asio::cancellation_signal signal;
        bool emitted = false;
    };

    struct Task {
        asio::any_io_executor strand;
        std::shared_ptr<Stop> stop;
    };

    explicit State(EscapeHandler handler)
        : on_escape(std::move(handler))
    {
    }

    EscapeHandler on_escape;
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::map<std::uint64_t, Task> tasks;
    std::uint64_t next_id = 0;
};

TaskGroup::TaskGroup(EscapeHandler on_escape)
    : m_state(std::make_shared<State>(std::move(on_escape)))
{
}

void TaskGroup::spawn(asio::any_io_executor executor, std::string name, asio::awaitable<void> task)
{
    // A cancellation signal may only be emitted where its task runs: the strand gives the
    // task, and cancel_all, one place to run.
    asio::any_io_executor strand = asio::make_strand(std::move(executor));
    auto stop = std::make_shared<State::Stop>();
    std::uint64_t id;
    {
        std::lock_guard lock(m_state->mutex);
        id = m_state->next_id++;
        m_state->tasks.emplace(id, State::Task { strand, stop });
    }
    auto finished = [state = m_state, id, name = std::move(name), stop](std::exception_ptr error) {
        // A task that gives up with operation_aborted after cancel_all stopped it did as told.
        if (error && state->on_escape && !(stop->emitted && is_operation_aborted(error)))
            state->on_escape(name, error);
        std::lock_guard lock(state->mutex);
        state->tasks.erase(id);
        if (state->tasks.empty())
            state->idle.notify_all();
    };
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(stop->signal.slot(), std::move(finished)));
}

void TaskGroup::cancel_all()
{
    std::lock_guard lock(m_state->mutex);
    for (auto const& [id, task] : m_state->tasks)
        asio::post(task.strand, [stop = task.stop] {
            stop->emitted = true;
            stop->signal.emit(asio::cancellation_type::terminal);
        });
}

bool TaskGroup::join(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_state->mutex);
    return m_state->idle.wait_for(lock, timeout, [this] { return m_state->tasks.empty(); });
}

std::size_t TaskGroup::running() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->tasks.size();
}

// ---------------------------------------------------------------- BlockingLane

struct BlockingLane::State {
    explicit State(std::size_t most)
        : limit(std::max<std::size_t>(most, 1))
    {
    }

    std::size_t const limit;
    mutable std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    std::size_t running = 0;
};

// Runs `job` on the pool; when it ends (even by an exception), the next waiting job takes its
// place.
void BlockingLane::run(std::shared_ptr<State> state, std::function<void()> job)
{
    asio::post(blocking_executor(), [state = std::move(state), job = std::move(job)]() mutable {
        struct Next {
            std::shared_ptr<State>& state;
            ~Next()
            {
                std::function<void()> next;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->waiting.empty()) {
                        --state->running;
                        return;
                    }
                    next = std::move(state->waiting.front());
                    state->waiting.pop_front();
                }
                run(state, std::move(next));
            }
        } next { state };
        std::exchange(job, nullptr)();
    });
}

BlockingLane::BlockingLane(std::size_t limit)
    : m_state(std::make_shared<State>(limit))
{
}

void BlockingLane::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->running >= m_state->limit) {
            m_state->waiting.push_back(std::move(job));
            return;
        }
        ++m_state->running;
    }
    run(m_state, std::move(job));
}

std::size_t BlockingLane::pending() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->running + m_state->waiting.size();
}

} // namespace pelmor
