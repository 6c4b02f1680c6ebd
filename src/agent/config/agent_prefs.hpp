#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace pelmor {

// The agent tool's permission mode for a text in any of its spellings ("Accept_Edits",
// "DONT ASK", "yolo" …): "default", "acceptEdits", "auto", "dontAsk" or "always-approve".
// Fails (Errc::invalid_argument) with
// "unsupported permission_mode “<mode>” (allowed: default, acceptEdits, auto, dontAsk, always-approve)".
[[nodiscard]] Result<std::string> validate_permission_mode(std::string_view text);

// Writes a permission policy into the independent agent home, where the agent tool started
// there finds it: `permission_mode` and `yolo` of the section [ui] of config.toml (other lines
// untouched) and permissions.defaultMode of .claude/settings.json (the file's other keys kept).
// Both files are replaced atomically. Does nothing for the agent-home mode "shared" (exact
// text): the user's own tool home is never touched. An unknown policy counts as "ask". Fails
// with the file error; callers treat that as non-fatal. Blocks on file I/O.
[[nodiscard]] Result<void> sync_agent_permission_mode(std::string_view session_data_mode, std::string_view policy);

} // namespace pelmor
