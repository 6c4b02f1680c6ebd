/*
 * Decides which agent processes stay running and moves chats between the live, background and
 * parked slots. Leaving the live slot sends a busy chat to background and a ready, submitted one
 * to parked; make_promptable brings a chat back. A process may serve several chats, so bindings
 * are looked up before a process is stopped. Connecting goes through check_process_capacity, which
 * reclaims parked chats until there is room or none are left. Functions take slot locks
 * themselves, so callers must not hold one, and stops run as tasks of the manager.
 */
#include "session_manager/process.hpp"

#include "agent/acp/client.hpp"
#include "agent/acp/extension_names.hpp"
#include "agent/acp/requests.hpp"
#include "core/events.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/settings/settings.hpp"


#include <algorithm>
#include <limits>
#include <vector>

namespace pelmor {

namespace asio = boost::asio;

// Keeps a stored setting usable: 0 becomes 1 and 100 becomes 32.
std::uint32_t effective_max_agents(std::uint32_t stored)
{
    return std::clamp<std::uint32_t>(stored, 1, 32);
}

// The bounds are one minute and one day: 0 becomes 1 and 5000 becomes 1440.
std::uint32_t effective_idle_minutes(std::uint32_t stored)
{
    return std::clamp<std::uint32_t>(stored, 1, 1440);
}

namespace {

    std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b)
    {
        // Compares before adding, because the unsigned sum would wrap. With a at the maximum and b
        // = 1, a is greater than max - 1, so the maximum is returned.
        auto const max = std::numeric_limits<std::uint32_t>::max();
        return a > max - b ? max : a + b;
    }

} // namespace

// Counts chats with a running agent, not distinct processes: two parked chats on one process add
// two. The prewarm slot is not counted. The slots are read one after another, so the sum can be
// out of date once it is returned, and callers count again after waiting.
std::uint32_t count_active_agents(SessionManager& manager)
{
    std::uint32_t active = 0;
    {
        auto live = manager.live();
        if (*live && handle_alive((*live)->client))
            active = 1;
    }
    {
        auto background = manager.background();
        for (auto const& [id, runtime] : *background)
            if (handle_alive(runtime.client))
                active = saturating_add(active, 1);
    }
    auto parked_slot = manager.parked();
    for (auto const& [id, parked] : *parked_slot)
        if (handle_alive(parked.client))
            active = saturating_add(active, 1);
    return active;
}

// Drops the entries without an event and without stopping anything, as their processes are already
// gone.
void prune_dead_parked(SessionManager& manager)
{
    auto parked = manager.parked();
    std::erase_if(*parked, [](auto const& entry) { return !handle_alive(entry.second.client); });
}

void prune_dead_background(SessionManager& manager)
{
    auto background = manager.background();
    std::erase_if(*background, [](auto const& entry) { return !handle_alive(entry.second.client); });
}

void emit_idle_recycled(std::string_view session_id, std::string_view reason)
{
    emit("session://idle_recycled", { { "sessionId", session_id }, { "reason", reason } });
}

std::string process_limit_message(std::uint32_t limit)
{
    return fmt::format("Agent process limit reached (max {} concurrent). Idle parked chats were already "
                       "reclaimed; stop a running turn or raise the limit in Settings → Runtime → Process pool.",
        effective_max_agents(limit));
}

void emit_process_limit(std::string_view session_id, std::uint32_t limit)
{
    emit("session://process_limit",
        { { "sessionId", session_id }, { "maxConcurrentAgents", limit }, { "code", "PROCESS_LIMIT" },
            { "message", process_limit_message(limit) } });
}

// Asks whether a live or background chat other than except_session still uses the process. Parked
// chats are left out on purpose of the count, so the recycler can tell a process that only they
// hold. An empty id matches nothing; otherwise chats without a process would seem to share one.
bool process_bound_to_active_chat(SessionManager& manager, std::string_view process_id, std::string_view except_session)
{
    if (process_id.empty())
        return false;
    {
        auto live = manager.live();
        if (*live && (*live)->process_id == process_id && (*live)->session_id != except_session
            && (*live)->client)
            return true;
    }
    auto background = manager.background();
    return std::ranges::any_of(*background, [&](auto const& entry) {
        return entry.second.process_id == process_id && entry.first != except_session && entry.second.client;
    });
}

// Looks through all four slots, each lock released before the next is taken. Prewarm ranks lowest
// and comes last here, which is allowed only because nothing else is held by then.
bool process_bound_anywhere(SessionManager& manager, std::string_view process_id)
{
    if (process_id.empty())
        return false;
    if (process_bound_to_active_chat(manager, process_id))
        return true;
    {
        auto parked = manager.parked();
        if (std::ranges::any_of(
                *parked, [&](auto const& entry) { return entry.second.process_id == process_id; }))
            return true;
    }
    auto prewarm = manager.prewarm();
    // The slot can hold something other than a ready process; get_if gives null for that, and the
    // answer is no.
    auto const* ready = std::get_if<PrewarmedProcess>(&*prewarm);
    return ready && ready->process_id == process_id;
}

// Stops a process once its last binding is gone. The caller must have taken the binding out of its
// slot first, or the search below finds it and the process keeps running. No slot lock may be
// held, as the search takes them.
void release_binding(SessionManager& manager, std::string process_id, AgentHandle client)
{
    if (!handle_alive(client))
        return;
    if (process_bound_anywhere(manager, process_id))
        return;
    logging::logger("pelmor_gui_lib::session_manager::process")->info("stopping unbound agent process={}", process_id);
    spawn_stop_process(manager, std::move(client));
}

// The coroutine owns its handle by value, so the client lives until the kill has finished even if
// the slots have dropped theirs.
asio::awaitable<void> stop_process_task(AgentHandle client)
{
    if (client)
        co_await client->kill_agent_process();
}

// Makes a shared process forget one agent session while it goes on serving the others. This is
// best effort: a failed request is logged at debug level and the caller hears nothing.
asio::awaitable<void> evict_agent_session(AgentHandle client, std::string agent_session_id)
{
    if (!client)
        co_return;
    nlohmann::json params = nlohmann::json::object();
    params["sessionIds"] = nlohmann::json::array();
    params["sessionIds"].push_back(std::move(agent_session_id));
    auto method = acp::evict_sessions_method();
    auto reply = co_await acp::acp_request(client, std::move(method), std::move(params), 5);
    if (!reply)
        logging::logger("pelmor_gui_lib::session_manager::process")
            ->debug("evict session failed (soft): {}", reply.error().message);
}

void spawn_stop_process(SessionManager& manager, AgentHandle client)
{
    manager.spawn("stop process", stop_process_task(std::move(client)));
}

void spawn_evict_agent_session(SessionManager& manager, AgentHandle client, std::string agent_session_id)
{
    manager.spawn("evict agent session", evict_agent_session(std::move(client), std::move(agent_session_id)));
}

// Each pass ends one process together with all parked chats on it, because stopping it for one
// chat would cut off the rest. It returns early when nothing is parked, so fewer than `need`
// processes may go.
asio::awaitable<void> recycle_parked_for_limit(ManagerHandle manager, std::uint32_t need)
{
    for (std::uint32_t pass = 0; pass < need; ++pass) {
        std::vector<ParkedSession> group;
        {
            auto parked_slot = manager->parked();
            std::map<std::string, std::vector<ParkedSession>> groups;
            // The entries are moved out, which leaves husks in the map, hence the clear. The
            // groups not chosen are put back before the lock is released, so no other thread sees
            // the map without them.
            for (auto& [id, parked] : *parked_slot)
                groups[parked.process_id].push_back(std::move(parked));
            parked_slot->clear();
            if (groups.empty())
                co_return;
            // A group is as old as its least recently used chat. With activity at 10 and 50 in one
            // group and 20 and 30 in another, the first counts as 10 and is recycled, despite its
            // newer chat.
            auto group_time = [](std::vector<ParkedSession> const& list) {
                return std::ranges::min(list, {}, &ParkedSession::last_activity).last_activity;
            };
            auto chosen = groups.begin();
            // The strict comparison leaves a tie with the group whose process id sorts first.
            for (auto it = std::next(groups.begin()); it != groups.end(); ++it)
                if (group_time(it->second) < group_time(chosen->second))
                    chosen = it;
            group = std::move(chosen->second);
            groups.erase(chosen);
            for (auto& [process_id, list] : groups)
                for (auto& parked : list)
                    parked_slot->insert_or_assign(parked.session_id, std::move(parked));
        }
        auto const process_id = group.front().process_id;
        logging::logger("pelmor_gui_lib::session_manager::process")
            ->info("process limit: recycling process={} sessions={}", process_id, group.size());
        // A live or background chat on the same process keeps it: only the parked bindings go.
        if (!process_bound_to_active_chat(*manager, process_id))
            co_await stop_process_task(group.front().client);
        // Announced after the lock is released and after any stop has been awaited.
        for (auto& parked : group)
            emit_idle_recycled(parked.session_id, "capacity");
    }
}

// Returns true when one more agent fits under the limit. Entries with dead processes go first and
// finished background chats are parked, since parked chats are the ones that can be reclaimed.
asio::awaitable<bool> check_process_capacity(ManagerHandle manager, std::string session_id, std::uint32_t limit)
{
    prune_dead_parked(*manager);
    prune_dead_background(*manager);
    park_ready_background_sessions(*manager);
    auto active = count_active_agents(*manager);
    // Aims at one below the limit, to leave room for the new agent. With 34 active and a limit of
    // 32 it asks for 34 - 32 + 1 = 3 passes; at exactly 32 it asks for one.
    if (active >= limit)
        co_await recycle_parked_for_limit(manager, saturating_add(active - limit, 1));
    // Other tasks may bind or park chats while the stops are awaited, so the count is taken
    // afresh. The loop ends when there is room or when no parked chat remains to give up.
    for (;;) {
        active = count_active_agents(*manager);
        if (active < limit)
            break;
        std::size_t parked_count = 0;
        {
            auto parked = manager->parked();
            parked_count = parked->size();
        }
        if (parked_count == 0)
            break;
        co_await recycle_parked_for_limit(manager, 1);
    }
    active = count_active_agents(*manager);
    // Serves the warning below; the decision rests on `active` alone.
    std::uint32_t busy = 0;
    {
        auto live = manager->live();
        if (*live && handle_alive((*live)->client))
            busy = 1;
    }
    {
        auto background = manager->background();
        for (auto const& [id, runtime] : *background)
            if (handle_alive(runtime.client))
                busy = saturating_add(busy, 1);
    }
    if (active < limit)
        co_return true;
    std::size_t parked_count = 0;
    {
        auto parked = manager->parked();
        parked_count = parked->size();
    }
    logging::logger("pelmor_gui_lib::session_manager::connect")
        ->warn("process limit: cannot spawn session={} active={} busy={} parked={} max={}", session_id, active, busy,
            parked_count, limit);
    {
        auto live = manager->live();
        if (*live)
            (void)connect_failed(
                **live, SessionError { SessionErrorCode::process_limit, process_limit_message(limit) });
    }
    emit_process_limit(session_id, limit);
    // Follows connect_failed, so that the view is built from the runtime after the failure was
    // applied.
    emit_live_state(*manager);
    co_return false;
}

// Empties the live slot, and the order of the tests decides where the chat goes: a dead agent is
// dropped, a busy chat moves to background, one not ready is unbound, a ready one that was
// submitted is parked, and one merely viewed gives up its agent session or its process. It sends
// no events; release_live_session adds them.
void vacate_live_slot(SessionManager& manager)
{
    auto live = manager.live();
    if (!*live)
        return;
    auto& runtime = **live;
    if (!handle_alive(runtime.client)) {
        live->reset();
        return;
    }
    if (runtime_is_busy(runtime)) {
        // Moving the runtime out leaves the optional engaged with an emptied value, so the reset
        // is still needed. After the unlock neither `runtime` nor `*live` may be touched, which is
        // why the log line reads `moved`.
        auto moved = std::move(runtime);
        live->reset();
        live.unlock();
        logging::logger("pelmor_gui_lib::session_manager::process")
            ->info("acp demote busy session to background sid={} state={} open_tools={}", moved.session_id,
                session_state_log_text(moved.state), moved.open_tool_ids.size());
        auto background = manager.background();
        background->insert_or_assign(moved.session_id, std::move(moved));
        return;
    }
    if (runtime.state != SessionState::ready) {
        // Idle or disconnected with a running process: the binding goes, and with it the
        // process when nothing else holds it.
        auto process_id = std::move(runtime.process_id);
        auto client = std::move(runtime.client);
        live->reset();
        // Has to come before release_binding, which locks the live slot again. The reset above
        // matters as well: the old binding must not be found there.
        live.unlock();
        release_binding(manager, std::move(process_id), std::move(client));
        return;
    }
    // A chat with a submitted prompt is worth keeping warm, so its process stays up in the parked
    // map.
    if (runtime.submitted) {
        auto parked = park_runtime(std::move(runtime));
        live->reset();
        live.unlock();
        auto parked_slot = manager.parked();
        parked_slot->insert_or_assign(parked.session_id, std::move(parked));
        return;
    }
    // Copied because the reset below destroys the runtime, while the log lines and the tasks still
    // need these values.
    auto const session_id = runtime.session_id;
    auto const process_id = runtime.process_id;
    auto const agent_session_id = runtime.meta.agent_session_id;
    auto client = std::move(runtime.client);
    // The live lock stays held during both searches; its rank allows one of the two others on top.
    // They share a rank, so parked is released before background is locked. An empty process id
    // never counts as shared.
    bool shared = false;
    {
        auto parked = manager.parked();
        shared = std::ranges::any_of(*parked, [&](auto const& entry) {
            return !process_id.empty() && entry.second.process_id == process_id && entry.first != session_id;
        });
    }
    if (!shared) {
        auto background = manager.background();
        shared = std::ranges::any_of(*background, [&](auto const& entry) {
            return !process_id.empty() && entry.second.process_id == process_id && entry.first != session_id;
        });
    }
    live->reset();
    live.unlock();
    if (shared) {
        logging::logger("pelmor_gui_lib::session_manager::process")
            ->info("acp detach unsubmitted session={} process={} (viewed only; shared process kept)", session_id,
                process_id);
        // Other chats need the process, so just this chat's agent session is evicted, provided it
        // ever got one.
        if (agent_session_id)
            spawn_evict_agent_session(manager, std::move(client), *agent_session_id);
        return;
    }
    logging::logger("pelmor_gui_lib::session_manager::process")
        ->info("acp detach unsubmitted session={} process={} (viewed only; closed)", session_id, process_id);
    // The prewarm slot never holds a process that a chat was bound to, so nothing else can
    // still need it.
    spawn_stop_process(manager, std::move(client));
}

// Vacates the live slot and tells listeners where the chat stands. The view has to be taken first,
// since afterwards the slot no longer holds the chat. Chats that were neither busy nor ready leave
// without an event.
void release_live_session(SessionManager& manager)
{
    std::optional<SessionStateView> view;
    bool busy = false;
    {
        auto live = manager.live();
        if (*live) {
            busy = runtime_is_busy(**live);
            view = runtime_state_view(**live);
            // A busy chat can still carry the ready state; it is reported as streaming so that
            // listeners do not take its turn for finished.
            if (busy && view->state == SessionState::ready)
                view->state = SessionState::streaming;
        }
    }
    vacate_live_slot(manager);
    if (!view)
        return;
    if (busy) {
        emit_state_view("session://runtime", *view);
    } else if (view->state == SessionState::ready) {
        // No turn is running, so a message id left in the view must not make it look as if one
        // were.
        view->streaming_message_id.reset();
        emit_state_view("session://runtime", *view);
    }
}

// Does nothing unless the chat is in background, ready, not busy and has a running agent. The test
// and the removal share one hold of the lock, so the chat cannot start a turn between them.
// Parking happens under a second lock, because the two maps share a rank.
void park_ready_background_session(SessionManager& manager, std::string const& session_id)
{
    std::optional<SessionRuntime> runtime;
    {
        auto background = manager.background();
        auto found = background->find(session_id);
        if (found == background->end())
            return;
        auto const& candidate = found->second;
        if (candidate.state != SessionState::ready || runtime_is_busy(candidate) || !handle_alive(candidate.client))
            return;
        runtime = std::move(found->second);
        background->erase(found);
    }
    auto parked = park_runtime(std::move(*runtime));
    {
        auto parked_slot = manager.parked();
        parked_slot->insert_or_assign(session_id, std::move(parked));
    }
    logging::logger("pelmor_gui_lib::session_manager::process")
        ->info("acp background session ready → parked sid={}", session_id);
}

void park_ready_background_sessions(SessionManager& manager)
{
    // The ids are copied first: the function called below takes the background lock itself and
    // erases from the map. It checks the chat again, so an id that has gone stale is harmless.
    std::vector<std::string> ids;
    {
        auto background = manager.background();
        for (auto const& [id, runtime] : *background)
            ids.push_back(id);
    }
    for (auto const& id : ids)
        park_ready_background_session(manager, id);
}

namespace {

    std::string no_process_text(std::string const& session_id)
    {
        return "CONNECT_FAILED: chat " + session_id + " has no live agent process — reconnect and retry";
    }

    // Removes the chat from the parked map even when its agent has died; the caller then gets
    // nothing and the stale entry is gone. A running one comes back as a runtime whose activity
    // starts from the manager's current time.
    std::optional<SessionRuntime> take_parked(SessionManager& manager, std::string const& session_id)
    {
        std::optional<ParkedSession> parked;
        {
            auto parked_slot = manager.parked();
            auto found = parked_slot->find(session_id);
            if (found == parked_slot->end())
                return std::nullopt;
            parked = std::move(found->second);
            parked_slot->erase(found);
        }
        if (!handle_alive(parked->client))
            return std::nullopt;
        return unpark_runtime(std::move(*parked), manager.now());
    }

    bool live_is(SessionManager& manager, std::string const& session_id, bool need_alive)
    {
        auto live = manager.live();
        // A chat served by the in-process mock agent has no process to be alive.
        return *live && (*live)->session_id == session_id
            && (!need_alive || handle_alive((*live)->client) || (*live)->backend == backend_mock);
    }

    // Puts the new chat in before releasing the old one's process. If both use the same process,
    // release_binding then finds the new binding and leaves it running. A displaced runtime of the
    // same chat is simply replaced.
    void install_live(SessionManager& manager, SessionRuntime runtime)
    {
        std::optional<SessionRuntime> displaced;
        // Read now, because the runtime is moved away before the comparison.
        std::string const session_id = runtime.session_id;
        {
            auto live = manager.live();
            displaced = std::move(*live);
            *live = std::move(runtime);
        }
        if (displaced && displaced->session_id != session_id)
            release_binding(manager, std::move(displaced->process_id), std::move(displaced->client));
    }

} // namespace

std::optional<SessionRuntime> unpark_session(SessionManager& manager, std::string const& session_id)
{
    return take_parked(manager, session_id);
}

// Gets a chat into a slot where it can take a prompt, disturbing the others as little as possible.
// A live or background chat with a running agent stays where it is. A parked chat joins the
// background when another chat is busy in the live slot; otherwise the live slot is vacated and
// the chat moves in. Fails when no slot holds the chat.
Result<void> make_promptable(SessionManager& manager, std::string const& session_id)
{
    if (live_is(manager, session_id, true))
        return {};
    {
        auto background_slot = manager.background();
        auto found = background_slot->find(session_id);
        if (found != background_slot->end() && handle_alive(found->second.client)) {
            logging::logger("pelmor_gui_lib::session_manager::process")
                ->info("acp promptable: background in-place sid={} (no live demote)", session_id);
            return {};
        }
    }
    bool live_busy_other = false;
    {
        auto live = manager.live();
        live_busy_other = *live && (*live)->session_id != session_id && handle_alive((*live)->client)
            && runtime_is_busy(**live);
    }
    bool in_parked = false;
    {
        auto parked = manager.parked();
        in_parked = parked->contains(session_id);
    }
    if (live_busy_other && in_parked) {
        // The chat may have been taken, or its agent may have died, since the check above. In that
        // case the general path below decides.
        if (auto runtime = take_parked(manager, session_id)) {
            // Built before the runtime is moved into the map, and sent once the lock is gone.
            auto view = runtime_state_view(*runtime);
            {
                auto background = manager.background();
                background->insert_or_assign(session_id, std::move(*runtime));
            }
            logging::logger("pelmor_gui_lib::session_manager::process")
                ->info("acp promptable: parked → background sid={} (live busy preserved)", session_id);
            emit_state_view("session://runtime", view);
            return {};
        }
    }
    // Locks were let go between the checks above, so another thread may have made the chat live by
    // now.
    if (live_is(manager, session_id, true))
        return {};
    bool in_background = false;
    {
        auto background = manager.background();
        in_background = background->contains(session_id);
    }
    {
        auto parked = manager.parked();
        in_parked = parked->contains(session_id);
    }
    if (!in_background && !in_parked)
        return fail(no_process_text(session_id));

    release_live_session(manager);
    bool again = false;
    {
        // Another thread can fill the slot as soon as the release lets go of the lock, so it is
        // looked at again and vacated once more.
        auto live = manager.live();
        again = *live && handle_alive((*live)->client);
    }
    if (again)
        vacate_live_slot(manager);
    std::optional<SessionRuntime> leftover;
    {
        auto live = manager.live();
        // Whatever is still there is taken out by force. The move alone would leave an engaged
        // optional, and the binding can be released only after the slot is empty and unlocked.
        leftover = std::move(*live);
        live->reset();
    }
    if (leftover)
        release_binding(manager, std::move(leftover->process_id), std::move(leftover->client));

    if (in_background) {
        std::optional<SessionRuntime> runtime;
        {
            auto background = manager.background();
            // Looked up anew, as `in_background` dates from an earlier hold of the lock. If the
            // chat has been parked meanwhile, the parked branch below picks it up.
            if (auto found = background->find(session_id); found != background->end()) {
                runtime = std::move(found->second);
                background->erase(found);
            }
        }
        if (runtime) {
            install_live(manager, std::move(*runtime));
            logging::logger("pelmor_gui_lib::session_manager::process")
                ->info("acp focus: background → live sid={}", session_id);
            emit_live_state(manager);
            return {};
        }
    }
    if (auto runtime = take_parked(manager, session_id)) {
        install_live(manager, std::move(*runtime));
        logging::logger("pelmor_gui_lib::session_manager::process")
            ->info("acp focus: parked → live sid={}", session_id);
        emit_live_state(manager);
        return {};
    }
    // Reached when the chat left both maps in the meantime or its parked agent had died.
    return fail(no_process_text(session_id));
}

// Reports the warm agents per slot, leaving out chats whose process is dead. "busy" means live
// plus background, whether or not a turn is running: 1 live, 2 background and 3 parked give a
// total of 6 and 3 busy. The limits shown are the clamped ones, so they can differ from the stored
// settings.
nlohmann::ordered_json process_budget_snapshot(SessionManager& manager, AppSettings const& settings)
{
    auto const max_concurrent = effective_max_agents(settings.max_concurrent_agents);
    auto const idle_minutes = effective_idle_minutes(settings.agent_idle_minutes);
    std::uint32_t live = 0;
    auto live_ids = nlohmann::ordered_json::array();
    {
        auto live_slot = manager.live();
        if (*live_slot && handle_alive((*live_slot)->client)) {
            live = 1;
            live_ids.push_back((*live_slot)->session_id);
        }
    }
    std::uint32_t background = 0;
    auto background_ids = nlohmann::ordered_json::array();
    {
        auto background_slot = manager.background();
        for (auto const& [id, runtime] : *background_slot)
            if (handle_alive(runtime.client)) {
                background = saturating_add(background, 1);
                background_ids.push_back(id);
            }
    }
    std::uint32_t parked = 0;
    auto parked_ids = nlohmann::ordered_json::array();
    {
        auto parked_slot = manager.parked();
        for (auto const& [id, entry] : *parked_slot)
            if (handle_alive(entry.client)) {
                parked = saturating_add(parked, 1);
                parked_ids.push_back(id);
            }
    }
    return {
        { "live", live },
        { "background", background },
        { "parked", parked },
        { "totalWarm", saturating_add(saturating_add(live, background), parked) },
        { "busy", saturating_add(live, background) },
        { "maxConcurrent", max_concurrent },
        { "idleMinutes", idle_minutes },
        { "liveSessionIds", live_ids },
        { "backgroundSessionIds", background_ids },
        { "parkedSessionIds", parked_ids },
        { "available", true },
    };
}

} // namespace pelmor
