#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// Headless runs of the agent tool for auxiliary jobs: one prompt in on the command line
// (`-p … --output-format plain`, every tool approved, a turn limit), the final answer out on
// standard output. Every run has a hard time limit that ends the child's whole process group,
// standard output and error are capped (past the cap the run is ended and fails), and the run
// starts in an empty scratch folder inside agent-home-official, never in a project or the
// application's folder. Official runs take turns for their home's preparation and at most
// `official_aux_parallel_runs` run at once. Everything here blocks until the child is gone:
// call it on the blocking pool.

inline constexpr std::size_t aux_stdout_cap = std::size_t { 16 } << 20;
inline constexpr std::size_t aux_stderr_cap = std::size_t { 1 } << 20;
inline constexpr std::size_t official_aux_parallel_runs = 4;
inline constexpr std::chrono::seconds aux_headless_time_limit { 600 };

// The agent tool the settings name or the search finds; nothing when none (or a blank path).
[[nodiscard]] std::optional<std::string> located_aux_cli();

// A fresh empty folder for one run inside the official home; removed with the object when
// the run left nothing in it (what a job wrote there stays).
class AuxScratchFolder {
public:
    [[nodiscard]] static Result<AuxScratchFolder> make();
    AuxScratchFolder(AuxScratchFolder&& other) noexcept;
    AuxScratchFolder& operator=(AuxScratchFolder&&) = delete;
    ~AuxScratchFolder();
    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }

private:
    AuxScratchFolder() = default;
    std::filesystem::path m_path;
};

struct AuxRunLimits {
    std::uint32_t max_turns = 8;
    std::chrono::duration<double> slow_after { 180.0 };
    std::chrono::milliseconds time_limit { aux_headless_time_limit };
};

// The agent tool with a chosen model on the agent home of the session data mode.
[[nodiscard]] Result<std::string> run_aux_headless(
    std::string_view model_id, std::string_view prompt, std::uint32_t max_turns);
[[nodiscard]] Result<std::string> run_aux_headless_limited(
    std::string_view model_id, std::string_view prompt, AuxRunLimits const& limits);

// The agent tool with the official model on the official side-jobs home, when official
// credentials exist. `time_limit` nullopt: twice the slow threshold.
[[nodiscard]] Result<std::string> run_official_aux_headless(std::string_view prompt, std::uint32_t max_turns,
    std::chrono::duration<double> slow_after,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Ends every running auxiliary run now (the application is quitting); later runs still start.
void end_running_aux_runs();
// Stopped by end_running_aux_runs: what a run started now watches.
[[nodiscard]] std::stop_token aux_runs_stop_token();

// The answer cut for a progress preview: 4,000 characters at most, the last one "…" when cut.
[[nodiscard]] std::string clip_progress_preview(std::string_view text);

// ---- side-job prompts

[[nodiscard]] Result<std::string> image_description_prompt(
    std::vector<std::string> const& paths, std::optional<std::string> const& instruction);
[[nodiscard]] Result<std::string> official_web_search_prompt(std::string_view query);
[[nodiscard]] Result<std::string> official_x_keyword_search_prompt(
    std::string_view query, std::optional<std::uint32_t> limit, std::optional<std::uint32_t> min_faves);
[[nodiscard]] Result<std::string> official_x_semantic_search_prompt(
    std::string_view query, std::optional<std::uint32_t> limit);
[[nodiscard]] Result<std::string> official_x_user_search_prompt(
    std::string_view query, std::optional<std::uint32_t> count);
[[nodiscard]] Result<std::string> official_x_thread_fetch_prompt(std::string_view post_id_or_url);
struct ReferenceVideoRequest {
    std::string prompt;
    std::vector<std::string> images;
    std::optional<std::string> aspect_ratio;
    std::optional<std::uint32_t> duration;
    std::optional<std::string> resolution_name;
};
[[nodiscard]] Result<std::string> official_reference_to_video_prompt(ReferenceVideoRequest const& request);

[[nodiscard]] Result<std::string> run_official_web_search(std::string_view query);
[[nodiscard]] Result<std::string> run_official_x_keyword_search(
    std::string_view query, std::optional<std::uint32_t> limit, std::optional<std::uint32_t> min_faves);
[[nodiscard]] Result<std::string> run_official_x_semantic_search(
    std::string_view query, std::optional<std::uint32_t> limit);
[[nodiscard]] Result<std::string> run_official_x_user_search(std::string_view query, std::optional<std::uint32_t> count);
[[nodiscard]] Result<std::string> run_official_x_thread_fetch(std::string_view post_id_or_url);
[[nodiscard]] Result<std::string> run_official_reference_to_video(ReferenceVideoRequest const& request);
[[nodiscard]] Result<std::string> run_official_vision_describe(
    std::vector<std::string> const& paths, std::optional<std::string> const& question);

// The text elements of a JSON array, in order.
[[nodiscard]] std::vector<std::string> json_string_items(nlohmann::json const& array);

// One side-job tool call in generic form (a name, JSON arguments), its inputs checked before
// any process starts.
[[nodiscard]] Result<std::string> dispatch_official_aux_tool(std::string_view tool, nlohmann::json const& args);

// The web-search slot's job (the slot's model, else the first provider that sees images).
[[nodiscard]] Result<std::string> models_aux_web_search_job(std::string_view query);

} // namespace pelmor
