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

// Releases an AsyncMutex when it goes out of scope.
class AsyncLockGuard {
public:
    explicit AsyncLockGuard(AsyncMutex& mutex)
        : m_mutex(&mutex)
    {
    }
    AsyncLockGuard(AsyncLockGuard const&) = delete;
    AsyncLockGuard& operator=(AsyncLockGuard const&) = delete;
    ~AsyncLockGuard() { m_mutex->unlock(); }

private:
    AsyncMutex* m_mutex;
};

// The live chat as commands see it: both absent when no chat is live.
struct LiveChatIds {
    std::optional<std::string> session_id;
    std::optional<std::string> project_id;
};

// The shared owner of the chats bound to agent processes: the live slot (the chat the user is
// looking at), the background map (chats whose turn runs on after focus moved), the parked map
// (idle chats with a warm process), the prewarm slot and every chat's tool identities. Each
// is taken only through its lock_ method, which returns the held lock. The locks are short
// and never held across a wait; the lock order is connect_lock, prewarm, live, then at most
// one of background or parked; tool_identities is taken alone.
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

    // The slots' locks, in the lock order above.
    [[nodiscard]] std::unique_lock<std::mutex> lock_prewarm() { return std::unique_lock(m_prewarm_mutex); }
    [[nodiscard]] std::unique_lock<std::mutex> lock_live() { return std::unique_lock(m_live_mutex); }
    [[nodiscard]] std::unique_lock<std::mutex> lock_background() { return std::unique_lock(m_background_mutex); }
    [[nodiscard]] std::unique_lock<std::mutex> lock_parked() { return std::unique_lock(m_parked_mutex); }
    [[nodiscard]] std::unique_lock<std::mutex> lock_tool_identities()
    {
        return std::unique_lock(m_tool_identities_mutex);
    }

    std::optional<SessionRuntime> live; // guarded by lock_live()
    std::map<std::string, SessionRuntime> background; // guarded by lock_background()
    std::map<std::string, ParkedSession> parked; // guarded by lock_parked()
    PrewarmSlot prewarm; // guarded by lock_prewarm()
    // guarded by lock_tool_identities()
    std::map<std::string, std::map<std::string, RememberedToolIdentity>> tool_identities;
    // Held across one whole connect or send, so they run one after another.
    AsyncMutex connect_lock;

private:
    std::mutex m_prewarm_mutex;
    std::mutex m_live_mutex;
    std::mutex m_background_mutex;
    std::mutex m_parked_mutex;
    std::mutex m_tool_identities_mutex;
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
