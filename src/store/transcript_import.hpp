#pragma once

#include "core/result.hpp"
#include "store/records.hpp"

#include <filesystem>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// One parsed message of a transcript: role "user" or "assistant", content trimmed, not empty.
struct ParsedTranscriptMessage {
    std::string role;
    std::string content;

    bool operator==(ParsedTranscriptMessage const&) const = default;
};

// Reads a transcript: a JSON object holding a message list ("messages", "conversation" or
// "items"), a JSON array of messages, or text with role headings ("## User") or prefixes
// ("User:"). Fails with the import's error texts ("empty transcript", …).
[[nodiscard]] Result<std::vector<ParsedTranscriptMessage>> parse_transcript(std::string_view text);

// Imports a transcript as a new chat with its messages and returns the chat's record.
[[nodiscard]] Result<SessionMeta> import_transcript_text(
    std::string_view text, std::optional<std::string_view> title, std::optional<std::string_view> project_id);

// Imports the transcript in the file at `path` (read as UTF-8; "read file: <error>" when it
// cannot be), titled `title` or else the file's name without its last extension.
[[nodiscard]] Result<SessionMeta> import_transcript_file(std::filesystem::path const& path,
    std::optional<std::string_view> title, std::optional<std::string_view> project_id);

} // namespace pelmor
