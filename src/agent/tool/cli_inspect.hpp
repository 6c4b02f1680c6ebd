#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The agent tool's own report on how it sees a project (`inspect --json`): its instruction
// files, plugins, skills, MCP servers, agents, hooks and configuration layers. Read by the
// project inspection, the MCP inspection, the skill listing and the plugin listing.
namespace pelmor {

// A report, an error text, or neither: neither means the tool does not offer the report (an
// older tool without the sub-command).
struct InspectOutcome {
    std::optional<nlohmann::json> report;
    std::optional<std::string> error;
};

inline constexpr std::chrono::seconds cli_inspect_limit { 12 };

// Runs `inspect --json` in the project folder (when given; blank counts as none) with the agent
// home the chats use (chats_agent_home) and waits at most `limit`; past it the run is ended
// with its group. Never fails outright. Error texts:
// "Pelmor CLI not found", "pelmor inspect timed out after <n>s", "Failed to run pelmor inspect:
// <e>", "Failed to parse pelmor inspect JSON: <e>", or the tool's own detail after a non-zero
// exit (its first 400 characters). Blocks: call it from the blocking pool.
[[nodiscard]] InspectOutcome run_cli_inspect_json(
    std::optional<std::string_view> project, std::chrono::seconds limit = cli_inspect_limit);

// Whether a text says the tool lacks the inspect sub-command.
[[nodiscard]] bool is_inspect_usage_error(std::string_view text);

} // namespace pelmor
