#pragma once

#include <sys/resource.h>

namespace pelmor::bench {

// The CPU time this process has used so far, user and system, in seconds.
inline double cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace pelmor::bench
