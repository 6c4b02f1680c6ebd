#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The agent tool's own folder of a session in the agent home of `session_data_mode`:
// sessions/<percent-encoded working folder>/<id> when that is a folder, otherwise the first
// folder of sessions/ (in listing order) that holds a folder named by the id.
[[nodiscard]] std::optional<std::filesystem::path> find_cli_session_dir(std::string_view agent_session_id,
    std::optional<std::string> const& working_folder, std::string_view session_data_mode);

// The command session_agent_plan_snapshot: what the agent tool's plan files say about one
// chat, bringing the chat's plan chrome in line when they show a pending approval. Never
// fails; missing pieces show as false or null.
[[nodiscard]] nlohmann::ordered_json agent_plan_snapshot(std::string const& session_id);

} // namespace pelmor
