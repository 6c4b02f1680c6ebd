#pragma once

#include <cstdint>

namespace pelmor::platform {

// The operating system's identifier of the running application process.
[[nodiscard]] std::uint64_t current_process_id();

} // namespace pelmor::platform
