#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The official side-jobs' place in a chat on a custom route: whether they apply, the hook that
// steers the agent from its own media tools to them, and the MCP server entry that offers them.

// The setting officialAuxInject is on, the main route is a custom provider and official
// credentials exist.
[[nodiscard]] bool official_aux_mcp_applies();

inline constexpr std::string_view native_block_hook_json = "pelmor-gui-block-native-lumovy.json";
inline constexpr std::string_view native_block_hook_script = "pelmor-gui-block-native-lumovy.sh";

// The two files of the guard, as written.
[[nodiscard]] std::string native_block_registration_text();
[[nodiscard]] std::string native_block_script_text();

// Installs (when the side-jobs apply) or removes (otherwise) the PreToolUse guard in the
// agent home's hooks folder of `session_data_mode`; the shared mode ("shared" exactly) is
// never touched. Errors "create agent hooks dir: <e>", "write native media block hook: <e>",
// "write native media block script: <e>".
[[nodiscard]] Result<void> set_native_lumovy_block_hook(std::string_view session_data_mode);

// The `official-aux` stdio MCP server entry of a new session ({name, command, args, env}), or
// nothing when it cannot be built (no credentials, no script, no agent tool …).
[[nodiscard]] std::optional<nlohmann::ordered_json> official_aux_mcp_server_spec();

} // namespace pelmor
