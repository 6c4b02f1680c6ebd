#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// One workflow run outside any chat: the agent tool once in print mode, told to call its
// workflow tool exactly once, every output line streamed as workflows://run-progress, under a
// time limit that ends the tool's whole process group. Every outcome is a result record.
namespace pelmor {

struct WorkflowRunRequest {
    std::string name;
    std::optional<std::string> project_path;
    std::optional<std::string> mode;
    std::optional<std::uint64_t> timeout_ms;
};

inline constexpr std::uint64_t workflow_run_min_limit_ms = 5000;
inline constexpr std::uint64_t workflow_run_max_limit_ms = 300000;
inline constexpr std::size_t workflow_log_max_chars = 4000;
inline constexpr std::size_t workflow_event_line_max_chars = 500;

// Called with (kind, line, elapsed ms) for every event to send; the default sends
// workflows://run-progress to the page.
using WorkflowProgressSink = std::function<void(std::string_view kind, std::string_view line, std::uint64_t elapsed_ms)>;

// The limit a run gets: a given value held within 5 s … 300 s; 90 s to validate, 180 s to launch.
[[nodiscard]] std::uint64_t workflow_run_limit_ms(std::optional<std::uint64_t> given, std::string_view mode);

// The prompt of a run in the given mode ("validate" or "launch").
[[nodiscard]] std::string workflow_run_prompt(std::string_view name, std::string_view mode);

// { ok, reason, workflowName, mode, log, truncated, durationMs, cliPath, cliVersion, invokePath }.
// Blocks for the whole run: call it from the blocking pool.
[[nodiscard]] nlohmann::ordered_json run_workflow_headless(WorkflowRunRequest const& request, bool send_events = true);

} // namespace pelmor
