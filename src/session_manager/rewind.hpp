#pragma once

// Taking a chat back to an earlier prompt: the agent's own history through its rewind
// extension request first, then the chat's journal. A failed agent rewind never stops the
// journal trim; the result says what happened on each side.

#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmor {

struct RewindPoint {
    std::uint32_t prompt_index = 0;
    std::string message_id;
    std::string preview;
};

struct RewindResult {
    SessionStateView snapshot;
    bool agent_ok = true;
    std::optional<std::string> agent_error;
    bool local_ok = true;
    std::size_t kept_count = 0;
};

[[nodiscard]] nlohmann::ordered_json rewind_point_to_json(RewindPoint const& point);
[[nodiscard]] nlohmann::ordered_json rewind_result_to_json(RewindResult const& result);

// The prompt's content on one line: white space runs as one blank, at most 80 characters
// ("…" ending a shortened one, "…" alone for a blank prompt).
[[nodiscard]] std::string rewind_preview(std::string_view content);

// The user prompts of the chat (`session_id` when it holds more than blanks, else the live
// chat). Errors: "no active session", "session not found: <id>".
[[nodiscard]] Result<std::vector<RewindPoint>> rewind_points(
    SessionManager& manager, std::optional<std::string> const& session_id);

// Rewinds the chat so that it ends with the reply to prompt `target`.
boost::asio::awaitable<Result<RewindResult>> rewind_to_prompt_index(
    ManagerHandle manager, std::optional<std::string> session_id, std::uint32_t target, bool restore_files);

// Removes the last user turn of the live chat (before an edited prompt is sent again).
boost::asio::awaitable<Result<SessionStateView>> rewind_drop_last_user_turn(
    ManagerHandle manager, std::optional<std::string> session_id);

} // namespace pelmor
