#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The command session_agent_plan_snapshot: what the agent tool's plan files say about one
// chat, bringing the chat's plan chrome in line when they show a pending approval. Never
// fails; missing pieces show as false or null.
[[nodiscard]] nlohmann::ordered_json agent_plan_snapshot(std::string const& session_id);

} // namespace pelmor
