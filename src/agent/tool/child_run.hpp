#pragma once

#include "core/result.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Child runs: the agent tool (or another tool) run to its end with the children's
// environment (augmented PATH, and per caller HOME, PELMOR_HOME and the proxy variables),
// both output streams captured, within the caller's time limit. A run that passes its limit
// is ended with its whole process group: nothing keeps working for a caller that was told it
// timed out.
namespace pelmor {

struct ChildRunRequest {
    std::string program {}; // a full path, or a bare name looked up on the augmented PATH
    std::vector<std::string> arguments {};
    std::optional<std::filesystem::path> working_folder {};
    bool set_home { false }; // command_set_home_env
    std::optional<std::string> agent_home {}; // PELMOR_HOME
    std::optional<std::string> agent_home_mode {}; // PELMOR_HOME from agent_home_dir(mode), prepared
    bool proxy { false }; // set_child_proxy_env
};

// The child's command as the request describes it (standard input from the null device).
[[nodiscard]] platform::SpawnRequest child_run_command(ChildRunRequest const& request);

// Runs the child to its end or the limit. Errors: the system's text when it cannot start
// (Errc::not_found / io), Errc::timeout when the limit passed (the child's group is ended).
// A non-zero exit is not an error: the caller reads the status and both streams.
[[nodiscard]] Result<platform::RunOutput> run_child_to_completion(
    ChildRunRequest const& request, std::chrono::seconds limit);

} // namespace pelmor
