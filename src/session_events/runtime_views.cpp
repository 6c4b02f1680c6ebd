/*
 * Builds and emits the state of chats that are not live, and holds the lookup and removal helpers
 * for the maps they sit in. A view is a value of its own, so it can be emitted once the lock on
 * its runtime is gone.
 */
#include "session_events/runtime_views.hpp"

namespace pelmor {

void emit_runtime_state(SessionStateView const& view)
{
    emit_state_view("session://runtime", view);
}

SessionStateView short_runtime_view(std::string const& session_id, SessionState state)
{
    SessionStateView view;
    view.session_id = session_id;
    view.state = state;
    view.backend = default_backend();
    return view;
}

void emit_background_runtime_view(SessionManager& manager, std::string const& session_id)
{
    // Declared outside the block so that the background handle is released before the emit.
    std::optional<SessionStateView> view;
    {
        auto background = manager.background();
        if (auto* runtime = session_map_get(*background, session_id))
            view = runtime_state_view(*runtime);
    }
    if (view)
        emit_runtime_state(*view);
}

SessionRuntime* session_map_get(std::map<std::string, SessionRuntime>& map, std::string const& session_id)
{
    auto found = map.find(session_id);
    return found == map.end() ? nullptr : &found->second;
}

std::optional<SessionRuntime> session_map_remove(
    std::map<std::string, SessionRuntime>& map, std::string const& session_id)
{
    // The extracted node keeps the runtime alive until it is moved out; an unknown id gives an
    // empty node.
    auto node = map.extract(session_id);
    if (node.empty())
        return std::nullopt;
    return std::move(node.mapped());
}

} // namespace pelmor
