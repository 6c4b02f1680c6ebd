#include "core/executors.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace pelmor {

boost::asio::any_io_executor runtime_executor()
{
    // Never destroyed: tasks may still hold the executor while static objects go away.
    static auto* pool = new boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    return pool->get_executor();
}

boost::asio::any_io_executor blocking_executor()
{
    // Never destroyed: a task may still hold the executor while static objects go away.
    static auto* pool = new boost::asio::thread_pool(8);
    return pool->get_executor();
}

} // namespace pelmor
