#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace pelmor {

// The shared asynchronous run time on which asynchronous commands and background tasks
// run. Started on first use, with a few worker threads; lives until the process ends.
[[nodiscard]] boost::asio::any_io_executor runtime_executor();

} // namespace pelmor
