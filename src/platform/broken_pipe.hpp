#pragma once

namespace pelmor::platform {

// From the first call on, a write to a pipe or socket whose reader has gone comes back as an
// error (EPIPE) instead of ending the application. Safe to call from any thread, any number of
// times.
void ignore_broken_pipe_signal();

} // namespace pelmor::platform
