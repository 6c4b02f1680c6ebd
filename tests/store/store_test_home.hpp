#pragma once

#include "store/records.hpp"
#include "support/test_support.hpp"

#include <string>

namespace pelmor::test {

// A fresh application home for one test (PELMOR_GUI_HOME points at it).
struct StoreHome {
    TempDir dir;
    ScopedEnv home { "PELMOR_GUI_HOME", dir.path().string() };
};

// A message with the given id and role, and content equal to the id unless given.
inline ChatMessageStored make_message(std::string id, std::string role = "user", std::string content = "",
    std::optional<std::string> marker = std::nullopt)
{
    ChatMessageStored message;
    message.content = content.empty() ? id : content;
    message.id = std::move(id);
    message.role = std::move(role);
    message.created_at = now_utc();
    message.marker = std::move(marker);
    return message;
}

inline SessionMeta make_session(
    std::string id, std::string title = "t", bool pinned = false, std::string_view updated = "2025-01-01T00:00:00Z")
{
    SessionMeta meta;
    meta.id = std::move(id);
    meta.title = std::move(title);
    meta.pinned = pinned;
    meta.created_at = *parse_timestamp("2025-01-01T00:00:00Z");
    meta.updated_at = *parse_timestamp(updated);
    return meta;
}

} // namespace pelmor::test
