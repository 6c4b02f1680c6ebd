#include "platform/this_system.hpp"

#include <unistd.h>

namespace pelmor::platform {

std::uint64_t current_pid()
{
    return static_cast<std::uint64_t>(::getpid());
}

std::string release_platform_text()
{
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

} // namespace pelmor::platform
