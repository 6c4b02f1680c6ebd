#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pelmor {

// Runs `job` on a new, detached thread named `name` with the minimum stack size. Nothing comes
// back: a thread that cannot be created logs "failed to spawn named background task" (the job
// is destroyed unrun); an exception that leaves the job is recorded in the panic log and then
// logged as "background task panicked (caught)"; neither ends the process.
void start_named_background_thread(std::string name, std::function<void()> job);

// The same with an explicit stack size (0: platform default).
void start_named_background_thread(std::string name, std::size_t stack_size, std::function<void()> job);

} // namespace pelmor
