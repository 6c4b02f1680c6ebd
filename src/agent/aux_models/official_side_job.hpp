#pragma once

#include "agent/aux_models/host_vision_describe.hpp"
#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace pelmor {

// One official side-job over the agent protocol: a separate agent process with the official
// model in agent-home-official (every tool approved, no questions, a system text that keeps it
// out of the repository), started in an empty scratch folder, one session, one prompt; the
// streamed text (thoughts included) is the answer, progress goes to the caller, every
// permission request is allowed once, and the process is killed at the end whatever happened.

struct SideJobLimits {
    std::chrono::milliseconds prompt { std::chrono::seconds(150) }; // the prompt phase
    std::uint32_t max_turns = 4; // 0 → 1, above 32 → 32
    std::chrono::milliseconds open { std::chrono::seconds(45) }; // handshake and session open
};

// Blocks until the job is over and its process gone: call it on the blocking pool. Errors:
// the home's, "pelmor CLI not found", "official ACP spawn: …", "official ACP open: …",
// "official ACP open timeout", "official ACP prompt: …", "official ACP timeout",
// "official ACP empty response".
[[nodiscard]] Result<std::string> run_official_side_job(
    SideJobLimits const& limits, std::string const& prompt, SideJobProgressFn const& progress);

} // namespace pelmor
