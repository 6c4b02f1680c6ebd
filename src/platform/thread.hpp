#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pelmor::platform {

// Starts a detached operating-system thread that first takes `name` and then runs `job`.
// `stack_size` bytes are reserved for its stack: 0 keeps the platform's default, a smaller size
// than the thread's own start needs (64 KiB, or the platform's minimum if larger) is raised to
// it. The operating-system name is cut to what the platform allows (15 bytes on Linux);
// current_thread_name() keeps the whole name. On failure the job is destroyed unrun and the
// error says why.
[[nodiscard]] Result<void> start_detached_thread(std::string name, std::size_t stack_size, std::function<void()> job);

// Names the calling thread (see start_detached_thread for the length rule).
void set_current_thread_name(std::string_view name);

// The name given to the calling thread through this module; "main" for the main thread when
// it has none; otherwise "<unnamed>".
[[nodiscard]] std::string current_thread_name();

// The same, for a fatal-signal handler: no allocation, no locks.
[[nodiscard]] char const* current_thread_name_for_signal();

} // namespace pelmor::platform
