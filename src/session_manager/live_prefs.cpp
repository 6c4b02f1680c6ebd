/*
 * Applies an effort or mode choice to the live chat: the text is trimmed and checked, written to
 * the runtime and the sessions index under one hold of the live lock, and then brought to the
 * agent. Whatever the later steps need is copied out first, because the lock may not be held
 * across a co_await. An effort change reaches the agent by a soft respawn, a mode change by a
 * request with the respawn as fallback.
 */
#include "session_manager/live_prefs.hpp"

#include "agent/acp/requests.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/logging/failed_write.hpp"
#include "foundation/logging/logging.hpp"
#include "session_manager/control.hpp"
#include "store/sessions_index.hpp"

#include <algorithm>

namespace pelmor {

namespace asio = boost::asio;

// Judges the form and not the meaning: "x-high" passes, "h" is too short, and a letter outside
// ASCII fails on its bytes.
static bool effort_shape(std::string_view effort)
{
    if (effort.size() < 2 || effort.size() > 32)
        return false;
    return std::all_of(effort.begin(), effort.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

asio::awaitable<Result<void>> apply_live_effort(ManagerHandle manager, std::string effort_text)
{
    std::string const effort(trim_unicode_space(effort_text));
    if (!effort_shape(effort))
        co_return fail(Errc::invalid_argument, "invalid effort: " + effort);
    bool respawn = false;
    {
        auto live_slot = manager->live();
        if (!*live_slot)
            co_return Result<void> {};
        auto& live = **live_slot;
        // Must be read before the assignment below, or no effort would ever count as changed.
        bool const changed = live.effort != effort;
        live.effort = effort;
        live.meta.effort = effort;
        // Runs for an unchanged effort too. A failed write is logged and the call goes on with the
        // new value in memory.
        logging::warn_if_failed(update_session_meta(live.session_id, [&](SessionMeta& meta) { meta.effort = effort; }),
            "pelmor_gui_lib::session_manager", "storing the chat's effort");
        respawn = changed && live.client;
    }
    // The agent reads its effort only when it starts.
    if (respawn)
        co_await soft_respawn_for_settings(manager);
    co_return Result<void> {};
}

asio::awaitable<Result<void>> apply_live_mode(ManagerHandle manager, std::string mode_text)
{
    std::string const mode = ascii_lower(trim_unicode_space(mode_text));
    if (mode != "ask" && mode != "plan" && mode != "agent")
        co_return fail(Errc::invalid_argument, "invalid mode: " + mode);
    AgentHandle client;
    std::optional<std::string> agent_session;
    {
        auto live_slot = manager->live();
        if (!*live_slot)
            co_return Result<void> {};
        auto& live = **live_slot;
        bool const changed = live.mode != mode;
        live.mode = mode;
        live.meta.mode = mode;
        logging::warn_if_failed(update_session_meta(live.session_id, [&](SessionMeta& meta) { meta.mode = mode; }),
            "pelmor_gui_lib::session_manager", "storing the chat's mode");
        if (!changed)
            co_return Result<void> {};
        client = live.client;
        agent_session = live.meta.agent_session_id;
    }
    // With no client or no agent session there is nobody to tell; the mode stored above stays.
    if (!client || !agent_session)
        co_return Result<void> {};
    auto set = co_await acp::acp_set_mode(client, *agent_session, mode);
    if (!set) {
        logging::logger("pelmor_gui_lib::commands")->warn("set_mode failed, soft-respawn: {}", set.error().message);
        co_await soft_respawn_for_settings(manager);
    }
    co_return Result<void> {};
}

} // namespace pelmor
