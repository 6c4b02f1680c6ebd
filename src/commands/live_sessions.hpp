#pragma once

#include "commands/app_handle.hpp"
#include "core/result.hpp"
#include "store/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace pelmor {

// The live chat as the session manager sees it: both absent when no chat is live.
struct LiveSessionIds {
    std::optional<std::string> session_id;
    std::optional<std::string> project_id;
};

// What the chat and project commands ask of the running chats. The session manager fills
// these in when it starts; while a hook is empty the commands act as if no chat were live
// (there is no agent process to touch), so the store commands work on their own.
struct LiveSessionHooks {
    // The live chat's id and project id, read under the live slot's lock.
    std::function<LiveSessionIds()> live_session_ids;

    // Restarts the live chat's agent process when that chat is idle (emitting
    // session://agent_soft_respawn with the reason and session://state); only logs while the
    // chat is busy.
    std::function<boost::asio::awaitable<void>(std::string const& reason)> soft_respawn_live_agent;

    // Vacates the live slot as a focus switch does and emits session://state.
    std::function<boost::asio::awaitable<void>()> disconnect_session;

    // Applies a permission policy to the live chat (agent home permission mode, the chat's
    // policy, a respawn when it changed).
    std::function<boost::asio::awaitable<void>(std::string const& policy)> apply_session_policy;

    // Gives the live chat its new title when it is the chat `id`, then emits session://state.
    std::function<void(std::string const& id, std::string const& title)> apply_live_session_title;

    // Replaces the record copy held by the chat's runtime (live or background) with `meta`,
    // just saved, so that the runtime's next checkpoint writes the new settings and not the
    // old ones. Does nothing for a chat without a runtime.
    std::function<void(SessionMeta const& meta)> refresh_session_meta;

    // Before a chat is deleted: stops its running turn, if any, and drops its runtime and
    // agent process (live, background or parked), so that nothing writes the chat back.
    // Fails when the turn cannot be stopped; the chat is then not deleted.
    std::function<boost::asio::awaitable<Result<void>>(std::string const& id)> release_session;
};

// The hooks of this application handle, or an empty set when none were installed.
[[nodiscard]] LiveSessionHooks const& live_session_hooks(AppHandle const& app);

// Whether `id` is the live chat.
[[nodiscard]] bool is_live_session(AppHandle const& app, std::string_view id);

} // namespace pelmor
