#pragma once

#include "core/result.hpp"

#include <string_view>

namespace pelmor {

// Writes the agent tool's workflows switch (root key `workflows_enabled` of the agent home's
// config.toml), leaving every other line as it was. Does nothing for the shared agent home
// ("shared" in any case, white space ignored): the user's own tool home is not ours to edit.
// Fails with "create agent-home: <error>", "read config: <error>" (an existing file that
// cannot be read is never overwritten) or "write config: <error>".
[[nodiscard]] Result<void> sync_workflows_config(std::string_view session_data_mode, bool enabled);

} // namespace pelmor
