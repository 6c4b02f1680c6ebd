/*
 * Keeps the chats' shared state behind ranked slot locks and turns it into views, events and
 * diagnostics. Slot methods return locked data, and the functions here copy what they need inside
 * a short scope and emit after the lock is gone. The connect lock is asynchronous and comes before
 * any slot lock. Tool identities are recorded from agent updates and looked up later to fill in
 * titles and kinds that arrive blank or generic.
 */
#include "session_manager/manager.hpp"
#include "core/optional_json.hpp"

#include "agent/acp/client.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "core/events.hpp"
#include "core/exception_text.hpp"
#include "core/executors.hpp"
#include "foundation/logging/logging.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cassert>

namespace pelmor {

SessionStateView session_state_view(SessionManager& manager)
{
    auto live = manager.live();
    if (*live)
        return runtime_state_view(**live);
    SessionStateView idle;
    idle.backend = default_backend();
    return idle;
}

namespace {

    // The ranks of the slot locks this thread holds, one bit each.
    thread_local unsigned held_slot_ranks = 0;

    // Prewarm gives 1, live 2, background and parked both 4, tool identities 8.
    unsigned rank_bit(SlotRank rank)
    {
        return 1u << static_cast<unsigned>(rank);
    }

} // namespace

bool no_slot_locked()
{
    return held_slot_ranks == 0;
}

// Called before the mutex is locked, so a wrong order stops at the assert instead of hanging. With
// live held (2), asking for parked (4) masks with ~3 and finds nothing, so it passes; asking for
// prewarm (1) masks with ~0, finds live and stops.
void note_slot_locked(SlotRank rank)
{
    // Nothing at or above this rank may be held already (background and parked share theirs);
    // tool identities are taken only alone.
    [[maybe_unused]] unsigned const at_or_above = ~(rank_bit(rank) - 1);
    assert((held_slot_ranks & at_or_above) == 0 && "a session manager lock taken out of order");
    assert((rank != SlotRank::tool_identities || held_slot_ranks == 0)
        && "the tool identities lock taken while another is held");
    held_slot_ranks |= rank_bit(rank);
}

// Clearing one bit is enough, since two locks of the same rank are never held together by one
// thread.
void note_slot_unlocked(SlotRank rank)
{
    held_slot_ranks &= ~rank_bit(rank);
}

// With room for one message, an empty channel means free and a full one means held.
AsyncMutex::AsyncMutex(boost::asio::any_io_executor executor)
    : m_channel(std::move(executor), 1)
{
}

boost::asio::awaitable<void> AsyncMutex::lock()
{
    // The token sits in the channel while the lock is held; a second sender waits for room.
    co_await m_channel.async_send(boost::system::error_code {}, boost::asio::use_awaitable);
}

// Takes the token out, which makes room for a waiting sender. Call it only while holding the lock:
// otherwise it would remove another holder's token and let two in.
void AsyncMutex::unlock()
{
    m_channel.try_receive([](boost::system::error_code) {});
}

SessionManager::SessionManager()
    : SessionManager(runtime_executor())
{
}

// A task that ends by an exception would otherwise vanish without a trace.
static void log_escaped_task(std::string_view task, std::exception_ptr error)
{
    logging::logger("pelmor_gui_lib::session_manager")
        ->error("{} ended with an exception: {}", task, exception_text(error));
}

// The connect lock is declared before m_executor, so it gets its copy of the executor before the
// move below empties the parameter. Reordering those members would break this.
SessionManager::SessionManager(boost::asio::any_io_executor executor)
    : m_connect_lock(executor)
    , m_executor(std::move(executor))
    , m_tasks(log_escaped_task)
{
}

LiveChatIds SessionManager::live_chat_ids()
{
    auto slot = live();
    LiveChatIds ids;
    if (*slot) {
        ids.session_id = (*slot)->session_id;
        ids.project_id = (*slot)->meta.project_id;
    }
    return ids;
}

bool SessionManager::is_live(std::string_view session_id)
{
    auto slot = live();
    return *slot && (*slot)->session_id == session_id;
}

boost::asio::awaitable<AsyncLockGuard> SessionManager::lock_connect()
{
    // The connect lock is the outermost one: a slot lock held here would also be held across
    // the wait.
    assert(no_slot_locked() && "the connect lock is taken while a slot lock is held");
    co_await m_connect_lock.lock();
    // The guard does not lock; it takes over the token sent above and gives it back when
    // destroyed.
    co_return AsyncLockGuard(m_connect_lock);
}

void SessionManager::spawn(std::string name, boost::asio::awaitable<void> task)
{
    m_tasks.spawn(m_executor, std::move(name), std::move(task));
}

void emit_state_view(std::string_view event, SessionStateView const& view)
{
    emit(event, nlohmann::json(session_state_to_json(view)));
}

void emit_live_state(SessionManager& manager)
{
    emit_state_view("session://state", session_state_view(manager));
}

// The live check sits in its own scope because emit_live_state takes the live lock again, and a
// std::mutex cannot be locked twice by one thread.
void emit_session_state(SessionManager& manager, std::string_view session_id)
{
    bool is_live = false;
    {
        auto live = manager.live();
        is_live = *live && (*live)->session_id == session_id;
    }
    if (is_live) {
        emit_live_state(manager);
        return;
    }
    // The view is a copy made under the background lock, so the event goes out with no slot
    // locked.
    std::optional<SessionStateView> view;
    {
        auto background = manager.background();
        if (auto found = background->find(std::string(session_id)); found != background->end())
            view = runtime_state_view(found->second);
    }
    if (view)
        emit_state_view("session://runtime", *view);
}

// Searches live, background, then parked, letting each lock go before the next. Background and
// parked share a rank and could not be held together.
std::optional<nlohmann::ordered_json> describe_session_process(SessionManager& manager, std::string_view session_id)
{
    {
        auto live_slot = manager.live();
        if (*live_slot && (*live_slot)->session_id == session_id)
            return describe_runtime_slot(**live_slot, "live");
    }
    {
        auto background_slot = manager.background();
        if (auto found = background_slot->find(std::string(session_id)); found != background_slot->end())
            return describe_runtime_slot(found->second, "background");
    }
    auto parked_slot = manager.parked();
    auto found = parked_slot->find(std::string(session_id));
    if (found == parked_slot->end())
        return std::nullopt;
    auto const& parked = found->second;
    // A parked chat is between turns, so the turn fields are constants; the rest comes from the
    // parked entry.
    return nlohmann::ordered_json {
        { "slot", "parked" },
        { "state", "Ready" },
        { "backend", parked.backend },
        { "modelId", optional_json(parked.model_id) },
        { "effort", optional_json(parked.effort) },
        { "mode", optional_json(parked.mode) },
        { "permissionPolicy", permission_policy_name(parked.permission_policy) },
        { "projectPath", optional_json(parked.project_path) },
        { "agentSessionId", optional_json(parked.meta.agent_session_id) },
        { "processId", parked.process_id },
        { "agentAlive", handle_alive(parked.client) },
        { "cwd",
            parked.client ? nlohmann::ordered_json(parked.client->working_dir().string())
                          : nlohmann::ordered_json(nullptr) },
        { "streamingMessageId", nullptr },
        { "toolsThisTurn", 0 },
        { "openToolCount", 0 },
        { "promptInFlight", false },
        { "needsHistoryBootstrap", parked.needs_history_bootstrap },
        { "lastError", nullptr },
    };
}

namespace {

    // The most telling string argument of a call's input.
    std::optional<std::string> primary_argument(nlohmann::json const& update)
    {
        auto const input = update.is_object() ? update.find("rawInput") : update.end();
        if (!update.is_object() || input == update.end() || !input->is_object())
            return std::nullopt;
        // The order is the priority: a command beats a path. Blank and non-string values are
        // passed over, so a command of " " with the path "a.cpp" yields "a.cpp".
        for (auto key : { "command", "cmd", "file_path", "filePath", "path", "query", "pattern", "url", "uri" }) {
            auto const it = input->find(key);
            if (it != input->end() && it->is_string() && !trim_unicode_space(it->get<std::string>()).empty())
                return std::string(trim_unicode_space(it->get<std::string>()));
        }
        return std::nullopt;
    }

    // The bare word "tool", in any case, counts as no name, just like blank text.
    bool named(std::string_view text)
    {
        auto const t = trim_unicode_space(text);
        return !t.empty() && !ascii_iequals(t, "tool");
    }

} // namespace

void record_tool_identity(SessionManager& manager, std::string const& session_id, std::string const& tool_call_id,
    std::string_view title, std::string_view kind, nlohmann::json const& raw_update)
{
    if (tool_call_id.empty())
        return;
    std::string tool_name;
    if (raw_update.is_object()) {
        // The second spelling is tried only when the first key is absent; a "toolName" that is not
        // a string leaves the name empty.
        auto it = raw_update.find("toolName");
        if (it == raw_update.end())
            it = raw_update.find("tool_name");
        if (it != raw_update.end() && it->is_string())
            tool_name = std::string(trim_unicode_space(it->get<std::string>()));
    }
    RememberedToolIdentity identity { tool_name, std::string(trim_unicode_space(title)),
        std::string(trim_unicode_space(kind)), primary_argument(raw_update) };
    // An update that says nothing must not overwrite what an earlier one said about the call.
    if (identity.tool_name.empty() && identity.title.empty() && identity.kind.empty() && !identity.primary_argument)
        return;
    auto identities = manager.tool_identities();
    auto& calls = (*identities)[session_id];
    // Bounds the memory per chat: at 2000 calls new ids are dropped, while known ones can still be
    // updated.
    if (calls.size() >= 2000 && !calls.contains(tool_call_id))
        return;
    calls.insert_or_assign(tool_call_id, std::move(identity));
}

ToolIdentityLookup lookup_tool_identity(SessionManager& manager, std::string const& session_id,
    std::string const& tool_call_id, std::string_view title, std::string_view kind)
{
    // These are the answers for an unknown call: the caller's own title and kind, with nothing
    // added.
    ToolIdentityLookup out { std::string(title), std::string(kind), {}, std::nullopt };
    if (session_id.empty() || tool_call_id.empty())
        return out;
    auto identities = manager.tool_identities();
    auto chat = identities->find(session_id);
    if (chat == identities->end())
        return out;
    auto entry = chat->second.find(tool_call_id);
    if (entry == chat->second.end())
        return out;
    auto const& e = entry->second;
    // Prefers the given text, then the remembered one, then the tool name. A given "Tool" with
    // "Read file" remembered becomes "Read file"; if nothing better is known, the given text comes
    // back as it was.
    auto pick = [&](std::string_view given, std::string const& remembered) {
        if (named(given))
            return std::string(given);
        if (named(remembered))
            return remembered;
        if (!e.tool_name.empty())
            return e.tool_name;
        return std::string(given);
    };
    out.title = pick(title, e.title);
    out.kind = pick(kind, e.kind);
    out.tool_name = e.tool_name;
    out.primary_argument = e.primary_argument;
    return out;
}

} // namespace pelmor
