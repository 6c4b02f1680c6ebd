#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pelmor {

// Host vision before a prompt: when the main model reads text only, the images a prompt names
// with "@" are described by a model that sees (the official side-job, else the image
// description slot's model over HTTP) and the prompt carries the descriptions instead of the
// references. Never fails: every problem becomes a note in the prompt or a log line. Blocks
// (side-jobs and HTTP requests): call it on the blocking pool.

// One progress update of a side-job: what it shows now, the tool in use, a status word.
struct SideJobProgress {
    std::string detail;
    std::optional<std::string> title;
    std::string status = "in_progress";
};
using SideJobProgressFn = std::function<void(SideJobProgress const&)>;

struct HostVisionResult {
    std::string prompt; // what to send
    std::string summary; // "<n> image(s)" or "unavailable"; empty when nothing was done
    std::string detail; // the descriptions, first 8,000 characters
    bool applied = false;
    bool described = false;
};

inline constexpr std::size_t host_vision_image_cap = 3;
inline constexpr std::uint64_t host_vision_max_image_bytes = 6291456;

// The official side-job that describes images: the prompt in, the answer or an error out.
using OfficialVisionJob = std::function<Result<std::string>(std::string const& prompt, SideJobProgressFn const&)>;

// The side-job over the agent protocol, when one is installed, with the headless print-mode run
// as its fallback.
[[nodiscard]] Result<std::string> official_side_job_with_fallback(
    std::string const& prompt, SideJobProgressFn const& progress);

// The protocol runner used by official_side_job_with_fallback (none: the print-mode run only).
void set_official_protocol_side_job(OfficialVisionJob job);

[[nodiscard]] HostVisionResult host_vision_describe_images(
    std::string const& prompt, SideJobProgressFn const& progress, OfficialVisionJob const& official);
[[nodiscard]] HostVisionResult host_vision_describe_images(std::string const& prompt, SideJobProgressFn const& progress);

} // namespace pelmor
