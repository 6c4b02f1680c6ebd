#pragma once

#include "core/result.hpp"
#include "store/records.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Readers of the agent tool's per-session JSON-lines files: chat_history.jsonl (turns and tool
// results), updates.jsonl (the session/update notifications) and events.jsonl (its own event
// log). A line that is not a JSON object is skipped; one bad line never hides the others.
namespace pelmor {

struct HistoryEntry {
    std::string role; // "user", "assistant" or "tool"
    std::string content;
    std::optional<std::string> tool_call_id; // exactly for role "tool"
};

struct ToolCallInfo {
    std::string name;
    std::string label;
    std::string kind;
    std::optional<std::string> input;
};

using ToolCallTable = std::unordered_map<std::string, ToolCallInfo>;

// The JSON objects of a JSON-lines text, in order.
[[nodiscard]] std::vector<nlohmann::json> read_json_lines(std::string_view text);

// chat_history.jsonl as user, assistant and tool entries. "read chat_history: <system text>".
[[nodiscard]] Result<std::vector<HistoryEntry>> read_history_entries(std::filesystem::path const& session_dir);

// Tool calls by id from updates.jsonl, or from events.jsonl when the first gives none.
[[nodiscard]] ToolCallTable read_tool_calls(std::filesystem::path const& session_dir);

// The first user prompt of the transcript, at most 500 characters.
[[nodiscard]] std::optional<std::string> first_user_prompt(std::filesystem::path const& session_dir);

// The most telling argument of a tool-call update ("rawInput" string, or its target_file,
// path, command, query ... member).
[[nodiscard]] std::optional<std::string> tool_call_primary_argument(nlohmann::json const& update);

struct AttachmentSplit {
    std::string text;
    std::vector<MessageAttachmentStored> attachments;
};

// Separates the "@<absolute path>" lines that a sent prompt carries for its attachments.
[[nodiscard]] AttachmentSplit split_attachment_lines(std::string_view text);
[[nodiscard]] std::string text_without_attachment_lines(std::string_view text);

} // namespace pelmor
