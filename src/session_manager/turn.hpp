#pragma once

// The turn driver: one user prompt run as a turn of the chat's agent process (or of the
// in-process mock agent), from the stored user message to the prompt task.

#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelmor {

struct TurnStart {
    std::string backend;
    std::string session_id;
    std::string prompt;
    std::optional<std::string> agent_session_id;
    AgentHandle client;
    std::string streaming_message_id;
    // The turn this start opened: a prompt's late outcome applies only while it is still current.
    std::string turn_id;
};

boost::asio::awaitable<Result<SessionStateView>> send_prompt(ManagerHandle manager,
    std::optional<std::string> session_id, std::string text, std::optional<std::string> display_text,
    std::optional<std::vector<MessageAttachmentStored>> attachments);

// Runs with the lock of the runtime's slot held.
[[nodiscard]] Result<TurnStart> begin_turn(SessionRuntime& runtime, std::optional<std::string> const& requested_id,
    std::string const& text, std::string const& display_text, std::vector<MessageAttachmentStored> const& attachments,
    Instant now);

[[nodiscard]] std::optional<std::string> build_history_bootstrap(std::string const& session_id);
[[nodiscard]] bool session_lookup_hint_applies(std::string_view text);
// The host hint naming where this machine keeps chat journals.
[[nodiscard]] std::string session_lookup_hint_text();

// One "@<path>" line per attached file the text does not mention yet.
[[nodiscard]] std::string append_attachment_mentions(std::string_view text, std::vector<std::string> const& paths);

// The prompt's outcome applied to the runtime; true when a state event is due.
[[nodiscard]] bool complete_prompt_ok(SessionRuntime& runtime, Instant now);
[[nodiscard]] bool complete_prompt_error(SessionRuntime& runtime, SessionError const& failure);

// Host vision: describes the images a prompt names for a main model that cannot see them.
// By default the step of host_vision.hpp runs; tests may put their own in its place.
using HostVisionStep = std::function<boost::asio::awaitable<std::string>(
    ManagerHandle, std::string session_id, std::string prompt, bool chinese)>;
void set_host_vision_step(HostVisionStep step);

// The chunk delay of the in-process mock agent's stream.
inline constexpr std::chrono::milliseconds mock_chunk_delay { 25 };

} // namespace pelmor
