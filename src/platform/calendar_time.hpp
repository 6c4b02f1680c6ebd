#pragma once

#include <ctime>

namespace pelmor::platform {

// The calendar fields of `when` in the process's local time zone.
[[nodiscard]] std::tm local_calendar_time(std::time_t when);

// The calendar fields of `when` in UTC.
[[nodiscard]] std::tm utc_calendar_time(std::time_t when);

} // namespace pelmor::platform
