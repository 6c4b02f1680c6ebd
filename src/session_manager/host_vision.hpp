#pragma once

// The turn's host vision step: when the main model cannot see images, the images a prompt
// names are described first, and the user sees that as a "vision" tool step.

#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

namespace pelmor {

// What the image describer answers: the prompt to send, whether the description worked and
// a detail text for the user.
struct HostVisionOutcome {
    std::string prompt;
    bool success = true;
    std::string detail;
};

// Called by the describer with each progress text; callable from any thread.
using VisionProgress = std::function<void(std::string const& text)>;

// What the auxiliary models provide. Until they are installed no step is shown and the
// prompt goes out unchanged.
struct HostVisionServices {
    // Whether the custom route's main model must have images described (agent home
    // config.toml text in).
    std::function<bool(std::string const& config_text)> main_model_needs_host_vision;
    // The image files the prompt names with "@".
    std::function<std::vector<std::string>(std::string const& prompt)> image_mentions;
    // Describes the images (deciding again by itself) and answers the prompt to send. The
    // progress reporter is empty when no step is shown.
    std::function<boost::asio::awaitable<HostVisionOutcome>(VisionProgress progress, std::string prompt)> describe;
};
void set_host_vision_services(HostVisionServices services);

// Stamps the chat's activity times (live first, then background) so the stall watchdog does
// not take the wait for a stalled turn.
void touch_turn_activity(SessionManager& manager, std::string const& session_id);

// The step: shows it when it applies, runs the describer, stores the finished step in the
// chat's journal and answers the prompt to send. Never fails.
boost::asio::awaitable<std::string> run_host_vision_step(
    ManagerHandle manager, std::string session_id, std::string prompt, bool chinese);

// The stored label of a vision step: "tool_step|<status>|vision|<title>" and the detail's
// first 6,000 characters on the next line.
[[nodiscard]] std::string vision_step_label(std::string_view status, std::string_view title, std::string_view detail);

} // namespace pelmor
