#pragma once

#include "core/result.hpp"
#include "foundation/child_run/child_run.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Runs of the agent tool (or another tool) to their end with the agent's home variables on top
// of the children's environment: a thin layer over foundation/child_run, which does the run.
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

// PELMOR_HOME for a run that must read what the chats of the current data mode read (the inspect
// report, the MCP listing): the application's agent home, made when missing, in the independent
// mode; none in the shared mode, where the tool's own default home is the chats' home as well.
[[nodiscard]] std::optional<std::string> chats_agent_home();

// The child's command as the request describes it (standard input from the null device).
[[nodiscard]] ChildCommand child_run_command(ChildRunRequest const& request);

// Runs the child to its end or the limit. Errors: the system's text when it cannot start
// (Errc::not_found / io), Errc::timeout when the limit passed (the child's group is ended).
// A non-zero exit is not an error: the caller reads the status and both streams.
[[nodiscard]] Result<ChildOutput> run_child_to_completion(ChildRunRequest const& request, std::chrono::seconds limit);

} // namespace pelmor
