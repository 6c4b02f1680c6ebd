#pragma once

// session://runtime: how the front end learns the state of a chat that is not the live one.

#include "session_manager/manager.hpp"

#include <string>

namespace pelmor {

// Emits session://runtime with the view. A failed emit changes nothing.
void emit_runtime_state(SessionStateView const& view);

// The view sent while a background turn ends or runs on, built without the runtime: the
// session id, the state, the default backend and an empty title; everything else null.
[[nodiscard]] SessionStateView short_runtime_view(std::string const& session_id, SessionState state);

// Emits the full view of the background chat, read under the background lock; nothing when
// the chat has left the background set.
void emit_background_runtime_view(SessionManager& manager, std::string const& session_id);

// The runtime of the chat in a set of chats, or nothing; the caller holds the set's lock.
[[nodiscard]] SessionRuntime* session_map_get(
    std::map<std::string, SessionRuntime>& map, std::string const& session_id);

// Takes the chat's runtime out of the set; the caller holds the set's lock.
[[nodiscard]] std::optional<SessionRuntime> session_map_remove(
    std::map<std::string, SessionRuntime>& map, std::string const& session_id);

} // namespace pelmor
