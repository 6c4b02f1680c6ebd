#pragma once

#include "core/result.hpp"
#include "store/records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// Turns one session of the agent tool's store into an app chat linked to it through its
// agentSessionId, with the transcript's user and assistant turns as its messages. A session
// that a chat already links to gives that chat back unchanged.
[[nodiscard]] Result<SessionMeta> import_cli_session(std::string_view agent_session_id,
    std::optional<std::string> const& dir, std::optional<std::string> const& project_id,
    std::string_view session_data_mode);

// Removes one session folder of the agent tool's store after checking that it is exactly
// sessions/<working folder>/<id> inside the store of the mode.
[[nodiscard]] Result<void> delete_cli_session_dir(
    std::string_view agent_session_id, std::optional<std::string> const& dir, std::string_view session_data_mode);

} // namespace pelmor
