#include "blocking_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace pelmor {

boost::asio::any_io_executor blocking_executor()
{
    // Never destroyed: a task may still hold the executor while static objects go away.
    static auto* pool = new boost::asio::thread_pool(8);
    return pool->get_executor();
}

} // namespace pelmor
