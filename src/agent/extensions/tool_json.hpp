#pragma once

#include "agent/tool/agent_cli.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// Small readers shared by the readers of the agent tool's JSON answers.
namespace pelmor::tool_json {

// One JSON document (white space around it allowed, nothing else), nested at most
// outside_json_depth_limit;
// the error is the reader's message.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_document(std::string_view text);

// The member's text when it is a JSON string.
[[nodiscard]] std::optional<std::string_view> string_member(nlohmann::json const& object, char const* key);

// The text trimmed of Unicode white space, or nothing when that leaves nothing.
[[nodiscard]] std::optional<std::string> trimmed_text(std::string_view text);

// The first `limit` characters of a failed run's standard error, else of its standard output,
// else of `fallback` (no limit: the whole text).
[[nodiscard]] std::string failure_detail(
    AgentCliOutput const& run, std::string_view fallback, std::optional<std::size_t> limit = 400);

// The first `count` characters (Unicode scalar values) of a text.
[[nodiscard]] std::string first_chars_of(std::string_view text, std::size_t count);

} // namespace pelmor::tool_json
