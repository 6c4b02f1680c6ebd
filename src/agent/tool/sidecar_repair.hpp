#pragma once

#include "core/result.hpp"

#include <optional>
#include <string>

namespace pelmor {

// Makes the agent sidecar (agent in ~/.pelmor/bin) a fresh copy of the agent tool's
// executable: the given path when it exists, else pelmor in the same folder. A sidecar that
// cannot be overwritten is moved aside as "<name>.old" first. Returns the sidecar's path.
[[nodiscard]] Result<std::string> repair_agent_sidecar(std::optional<std::string> const& executable);

} // namespace pelmor
