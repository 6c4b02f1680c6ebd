#pragma once

#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Running the agent tool itself: where it is and one run of it with arguments, through the
// child runs of child_run.hpp.
namespace pelmor {

// Where the agent tool is, located afresh with the settings' manual CLI path. Blocks while the
// candidates report their versions.
[[nodiscard]] std::optional<std::filesystem::path> locate_agent_cli();

struct AgentCliOutput {
    std::string stdout_text; // UTF-8 (invalid sequences replaced), trimmed
    std::string stderr_text;
    bool success { false }; // exit code 0
};

// Runs the agent tool with `args` (no working folder, no HOME, PELMOR_HOME or proxy
// variables). Errors: "Pelmor CLI not found", "Failed to run dovu: <error>", "dovu command
// timed out after <n>s".
[[nodiscard]] Result<AgentCliOutput> run_agent_cli_with_timeout(
    std::vector<std::string> const& args, std::chrono::seconds limit);

} // namespace pelmor
