#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

// Turns a permission decision ("allow_once", "allow_always", "deny", …), an optional option id
// picked by the user and the agent's own option list into the one option id sent back to the
// agent. Agents spell their options in many ways, and the answer must name one of theirs.
// Pure functions of their arguments.
namespace pelmor {

// The option id to answer the agent's permission request with.
[[nodiscard]] std::string map_permission_option_id(std::string_view decision,
    std::optional<std::string_view> requested_option_id, nlohmann::json const& options, std::string_view tool_name);

// The agent's allow-once option, else "allow-once".
[[nodiscard]] std::string allow_once_option_id(nlohmann::json const& options);

// The agent's reject option, else "reject-once".
[[nodiscard]] std::string reject_option_id(nlohmann::json const& options);

// The id of the option that matches one wanted form by kind, id or label, in that order.
[[nodiscard]] std::optional<std::string> find_option_id(nlohmann::json const& options, std::string_view wanted);

// The generic always-allow id of a tool's family ("allow-always-command", …, "always-allow").
[[nodiscard]] std::string always_option_for_tool(std::string_view tool_name);

// Trimmed, ASCII-lowered, with every "_" and "-" removed: "allow-always" gives "allowalways".
[[nodiscard]] std::string normalize_option_token(std::string_view text);

} // namespace pelmor
