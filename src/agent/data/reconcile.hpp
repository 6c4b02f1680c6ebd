#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// Brings a chat's journal in line with the agent tool's own files of its agent session:
// missing assistant texts are added or completed, tool results become tool-step messages and
// user messages stored without attachments get those their transcript turn names. Nothing is
// removed; the journal is written only when something changed. Returns the number of changes.
[[nodiscard]] Result<std::uint32_t> reconcile_session_from_cli_history(std::string_view session_id,
    std::string_view agent_session_id, std::optional<std::string> const& project_path,
    std::string_view session_data_mode);

// The reconcile for one chat as its record stands: nothing for an unknown chat or one without
// an agent session id; otherwise with the chat's project folder and the settings' mode. The
// outcome is dropped: a chat is still readable when its agent files are not.
void reconcile_session_journal(std::string_view session_id);

} // namespace pelmor
