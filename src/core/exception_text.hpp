#pragma once

#include <exception>
#include <string>

namespace pelmor {

// The message of a caught exception, for a log line: what() of a std::exception, otherwise
// "unknown exception".
[[nodiscard]] std::string exception_text(std::exception_ptr error);

} // namespace pelmor
