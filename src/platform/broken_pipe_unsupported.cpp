#include "platform/broken_pipe.hpp"

namespace pelmor::platform {

// Systems without SIGPIPE report a broken pipe as a write error already.
void ignore_broken_pipe_signal() { }

} // namespace pelmor::platform
