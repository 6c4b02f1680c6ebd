#pragma once

#include "core/timestamp.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// One chat whose messages contain the query.
struct SessionSearchHit {
    std::string id;
    std::string title;
    std::optional<std::string> project_id;
    std::string snippet;
    std::uint32_t match_count = 0;
    Timestamp updated_at {};
    bool archived = false;

    bool operator==(SessionSearchHit const&) const = default;
};

// Keys in order: id, title, projectId (omitted when absent), snippet, matchCount, updatedAt,
// archived.
[[nodiscard]] nlohmann::ordered_json session_search_hit_to_json(SessionSearchHit const& hit);

// Finds the chats among the first 200 of the index (archived ones skipped but counted) whose
// user or assistant messages contain `query` (trimmed; Unicode case ignored), in index order,
// at most `limit` of them (0 counts as 1, at most 50). Files over 2 MiB, unreadable or not
// parsing are passed over. Never fails; blocks while it reads the files.
[[nodiscard]] std::vector<SessionSearchHit> search_session_contents(std::string_view query, std::uint64_t limit);

// The part of the search that looks at one chat: the number of matching messages and the
// snippet of the first, for a messages.json text; nothing when no message matches or the text
// does not read as a message list. `lowered_query` is the trimmed query lower-cased;
// `query_bytes` the length of the trimmed query before lower-casing.
struct ChatMatch {
    std::uint32_t count = 0;
    std::string snippet;
};
[[nodiscard]] std::optional<ChatMatch> match_chat_messages(
    std::string_view messages_json, std::string_view lowered_query, std::size_t query_bytes);

// The full Unicode lower-case mapping of UTF-8 `text`.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// The snippet around a match at byte offsets [start, end) of `content`.
[[nodiscard]] std::string build_snippet(std::string_view content, std::size_t start, std::size_t end);

} // namespace pelmor
