#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What a tool call touches, read out of the agent's permission requests and tool updates:
// the file path, the shell command, the scope key under which the user's decisions are
// remembered, and the texts before and after an edit. Pure functions.
namespace pelmor {

// Before and after texts of an edit are cut to this many characters.
inline constexpr std::size_t tool_diff_max_chars = 200'000;

// The file path the call names (untrimmed), else a title that looks like a path, else empty.
[[nodiscard]] std::string tool_call_path(nlohmann::json const& request);

// The trimmed shell command of the call, or empty.
[[nodiscard]] std::string tool_call_command(nlohmann::json const& request);

// "<tool name>:<key>", the key being the target with slashes normalised when it is a path,
// its first word otherwise, "*" when it is blank.
[[nodiscard]] std::string permission_scope_key(std::string_view tool_name, std::string_view target);

struct ToolDiffTexts {
    std::optional<std::string> before;
    std::optional<std::string> after;
};

// The old and new texts of an editing tool's update, each absent when not given.
[[nodiscard]] ToolDiffTexts tool_diff_texts(nlohmann::json const& update);

} // namespace pelmor
