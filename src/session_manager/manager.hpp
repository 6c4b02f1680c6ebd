#pragma once

#include "core/executors.hpp"
#include "session_manager/types.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelmor {

// An asynchronous mutex: a one-token channel. Waiters queue; no thread blocks.
class AsyncMutex {
public:
    explicit AsyncMutex(boost::asio::any_io_executor executor);
    boost::asio::awaitable<void> lock();
    void unlock();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> m_channel;
};

// Releases a held AsyncMutex when it goes out of scope.
class AsyncLockGuard {
public:
    explicit AsyncLockGuard(AsyncMutex& mutex)
        : m_mutex(&mutex)
    {
    }
    AsyncLockGuard(AsyncLockGuard&& other) noexcept
        : m_mutex(std::exchange(other.m_mutex, nullptr))
    {
    }
    AsyncLockGuard(AsyncLockGuard const&) = delete;
    AsyncLockGuard& operator=(AsyncLockGuard const&) = delete;
    AsyncLockGuard& operator=(AsyncLockGuard&&) = delete;
    ~AsyncLockGuard()
    {
        if (m_mutex)
            m_mutex->unlock();
    }

private:
    AsyncMutex* m_mutex;
};

// The ranks of the manager's slot locks. A thread takes a lock only while every lock it holds
// ranks below it: prewarm, then live, then at most one of background or parked (they share a
// rank). Tool identities are taken alone. The connect lock comes before all of them.
enum class SlotRank : unsigned { prewarm = 0, live = 1, background = 2, parked = 2, tool_identities = 3 };

// Marks a lock of `rank` taken or let go by this thread. A debug build stops at a lock taken
// out of order, where a release build could deadlock later; a release build checks nothing.
void note_slot_locked(SlotRank rank);
void note_slot_unlocked(SlotRank rank);
// Whether this thread holds none of the slot locks.
[[nodiscard]] bool no_slot_locked();

// One of the manager's slots with its lock held: the only way to its data. The lock is let go
// when this goes out of scope, or earlier by unlock(); the data must not be touched after.
// Never kept across a co_await.
template<typename T>
class SlotLock {
public:
    SlotLock(std::mutex& mutex, T& data, SlotRank rank)
        : m_data(&data)
        , m_rank(rank)
    {
        note_slot_locked(rank);
        m_lock = std::unique_lock(mutex);
    }
    SlotLock(SlotLock const&) = delete;
    SlotLock& operator=(SlotLock const&) = delete;
    ~SlotLock() { unlock(); }

    T& operator*() const { return *m_data; }
    T* operator->() const { return m_data; }

    void unlock()
    {
        if (!m_lock.owns_lock())
            return;
        m_lock.unlock();
        note_slot_unlocked(m_rank);
    }

private:
    std::unique_lock<std::mutex> m_lock;
    T* m_data;
    SlotRank m_rank;
};

// The live chat as commands see it: both absent when no chat is live.
struct LiveChatIds {
    std::optional<std::string> session_id;
    std::optional<std::string> project_id;
};

using BackgroundChats = std::map<std::string, SessionRuntime>;
using ParkedChats = std::map<std::string, ParkedSession>;
// Per chat, per tool call id: what the agent said the call was.
using ToolIdentities = std::map<std::string, std::map<std::string, RememberedToolIdentity>>;

// The shared owner of the chats bound to agent processes: the live slot (the chat the user is
// looking at), the background map (chats whose turn runs on after focus moved), the parked map
// (idle chats with a warm process), the prewarm slot and every chat's tool identities. Each
// slot's data is reached only through its method, which returns it with its lock held
// (SlotLock). The locks are short and never held across a wait; the order they may nest in is
// checked (SlotRank).
struct SessionManager {
    // Tasks (event pumps, prompt tasks, stops) run on `executor`; by default the application's
    // shared run time.
    SessionManager();
    explicit SessionManager(boost::asio::any_io_executor executor);

    boost::asio::any_io_executor executor() const { return m_executor; }

    // Starts `task` on the manager's executor; the manager's task group owns it. `name` says
    // what it is when it ends by an exception.
    void spawn(std::string name, boost::asio::awaitable<void> task);

    // Every task the manager started (event pumps, prompt tasks, stream flushes, stops,
    // prewarms, watchdogs), so that an owner can cancel and await them.
    TaskGroup& tasks() { return m_tasks; }

    // The monotonic clock of every instant in the manager; tests replace it.
    Instant now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
    std::function<Instant()> clock;

    // The live chat's id and project id, read under the live lock.
    [[nodiscard]] LiveChatIds live_chat_ids();
    // Whether `session_id` is the live chat.
    [[nodiscard]] bool is_live(std::string_view session_id);

    // The slots, each with its lock held.
    [[nodiscard]] SlotLock<PrewarmSlot> prewarm() { return { m_prewarm_mutex, m_prewarm, SlotRank::prewarm }; }
    [[nodiscard]] SlotLock<std::optional<SessionRuntime>> live() { return { m_live_mutex, m_live, SlotRank::live }; }
    [[nodiscard]] SlotLock<BackgroundChats> background()
    {
        return { m_background_mutex, m_background, SlotRank::background };
    }
    [[nodiscard]] SlotLock<ParkedChats> parked() { return { m_parked_mutex, m_parked, SlotRank::parked }; }
    [[nodiscard]] SlotLock<ToolIdentities> tool_identities()
    {
        return { m_tool_identities_mutex, m_tool_identities, SlotRank::tool_identities };
    }

    // Held across one whole connect, send or release, so they run one after another. Taken
    // before any slot's lock.
    [[nodiscard]] boost::asio::awaitable<AsyncLockGuard> lock_connect();

private:
    std::mutex m_prewarm_mutex;
    std::mutex m_live_mutex;
    std::mutex m_background_mutex;
    std::mutex m_parked_mutex;
    std::mutex m_tool_identities_mutex;
    PrewarmSlot m_prewarm;
    std::optional<SessionRuntime> m_live;
    BackgroundChats m_background;
    ParkedChats m_parked;
    ToolIdentities m_tool_identities;
    AsyncMutex m_connect_lock;
    boost::asio::any_io_executor m_executor;
    TaskGroup m_tasks;
};

using ManagerHandle = std::shared_ptr<SessionManager>;

// Takes the live lock and builds the view of the live chat, or the idle view (no chat, state
// idle, empty title, the default backend) when the slot is empty.
[[nodiscard]] SessionStateView session_state_view(SessionManager& manager);

void emit_state_view(std::string_view event, SessionStateView const& view);
// session://state for the live chat, session://runtime for a background chat, nothing else.
void emit_session_state(SessionManager& manager, std::string_view session_id);
void emit_live_state(SessionManager& manager);

// Diagnostics: the slot that holds the chat (live, background, parked), described.
[[nodiscard]] std::optional<nlohmann::ordered_json> describe_session_process(
    SessionManager& manager, std::string_view session_id);

// The per-chat memory of tool calls, so later updates without a name still get one.
void record_tool_identity(SessionManager& manager, std::string const& session_id, std::string const& tool_call_id,
    std::string_view title, std::string_view kind, nlohmann::json const& raw_update);
struct ToolIdentityLookup {
    std::string title;
    std::string kind;
    std::string tool_name;
    std::optional<std::string> primary_argument;
};
[[nodiscard]] ToolIdentityLookup lookup_tool_identity(SessionManager& manager, std::string const& session_id,
    std::string const& tool_call_id, std::string_view title, std::string_view kind);

} // namespace pelmor
