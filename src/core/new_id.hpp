#pragma once

#include "core/result.hpp"

#include <string>

namespace pelmor {

// A random version-4 UUID from the operating system's random source, in its 36-character
// lower-case hyphenated form.
[[nodiscard]] Result<std::string> new_uuid_v4();

} // namespace pelmor
