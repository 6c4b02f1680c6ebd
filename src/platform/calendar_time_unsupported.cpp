#include "platform/calendar_time.hpp"

#include <mutex>

namespace pelmor::platform {

// The standard functions share one static result: take turns.
static std::mutex calendar_mutex;

std::tm local_calendar_time(std::time_t when)
{
    std::lock_guard lock(calendar_mutex);
    std::tm const* parts = std::localtime(&when);
    return parts ? *parts : std::tm {};
}

std::tm utc_calendar_time(std::time_t when)
{
    std::lock_guard lock(calendar_mutex);
    std::tm const* parts = std::gmtime(&when);
    return parts ? *parts : std::tm {};
}

} // namespace pelmor::platform
