#pragma once

#include "core/events.hpp"
#include "core/result.hpp"
#include "mirror/mirror_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

struct AppHandle;
struct SessionManager;

// Where a run of the mirror stands. Serialised as the lower-case names below.
enum class MirrorPhase { stopped, starting, local, waiting_tunnel, live, tunnel_dead, error };

[[nodiscard]] std::string_view mirror_phase_text(MirrorPhase phase);

// The broadcast text that ends every phone session at once (token rotation, stop). Never
// written to a phone.
inline constexpr std::string_view mirror_close_all_text = "__mirror_close_all__";

// How much the broadcast keeps for receivers that have not taken it yet, counted in bytes (each
// text's length and a fixed cost for keeping it), so a burst of small frames is kept whole
// while a phone that reads nothing still holds no more than this. The ring is shared: the
// bound holds however many phones lag.
inline constexpr std::size_t mirror_broadcast_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t mirror_broadcast_item_cost = 64;

// One thing a broadcast receiver takes: a text, the news that it fell behind by `skipped`
// texts (it then goes on with the oldest one still kept), or the end of the broadcast.
struct MirrorBroadcastItem {
    enum class Kind { text, lagged, closed };
    Kind kind = Kind::closed;
    std::shared_ptr<std::string const> text; // set for Kind::text
    std::uint64_t skipped = 0; // set for Kind::lagged
};

namespace detail {
    struct MirrorBroadcastState;
}

// One subscription to the broadcast: every text sent after it was taken, in order. Used from
// one task at a time; dropping it ends the subscription.
class MirrorBroadcastReceiver {
public:
    MirrorBroadcastReceiver() = default;
    MirrorBroadcastReceiver(MirrorBroadcastReceiver&&) noexcept;
    MirrorBroadcastReceiver& operator=(MirrorBroadcastReceiver&&) noexcept;
    MirrorBroadcastReceiver(MirrorBroadcastReceiver const&) = delete;
    MirrorBroadcastReceiver& operator=(MirrorBroadcastReceiver const&) = delete;
    ~MirrorBroadcastReceiver();

    // The next item when one is ready, without waiting.
    [[nodiscard]] std::optional<MirrorBroadcastItem> try_receive();

    // Appends the texts ready in a row to `out`, under one lock, until they hold `bytes_max`
    // (at least one is taken when any is ready); how many. Takes nothing when the receiver
    // fell behind or the broadcast closed: `try_receive` tells of those.
    std::size_t try_receive_texts(std::vector<std::shared_ptr<std::string const>>& out, std::size_t bytes_max);

    // Waits for the next item. Not cancellable: for tasks that own nothing else to wait on.
    [[nodiscard]] boost::asio::awaitable<MirrorBroadcastItem> receive();

    // `wake` is called (on the sending thread, with no lock held) after every send and when
    // the broadcast closes; it must only schedule work, never wait. Replaces an earlier one.
    void on_ready(std::function<void()> wake);

private:
    friend class MirrorBroadcast;
    MirrorBroadcastReceiver(std::shared_ptr<detail::MirrorBroadcastState> state, std::uint64_t id);
    std::shared_ptr<detail::MirrorBroadcastState> m_state;
    std::uint64_t m_id = 0;
};

// A many-receiver channel of texts keeping the newest `bytes_max` worth (the newest text is
// always kept). A sender never waits for a receiver: a slow one loses the oldest texts and is
// told how many.
class MirrorBroadcast {
public:
    explicit MirrorBroadcast(std::size_t bytes_max = mirror_broadcast_bytes);
    MirrorBroadcast(MirrorBroadcast const&) = delete;
    MirrorBroadcast& operator=(MirrorBroadcast const&) = delete;
    // Receivers still subscribed see the broadcast as closed.
    ~MirrorBroadcast();

    // Thread-safe; holds a short lock only.
    void send(std::string text);

    [[nodiscard]] MirrorBroadcastReceiver subscribe();

    [[nodiscard]] std::size_t receiver_count() const;

    // How many close-all texts were ever sent. A session compares it with the count taken
    // when its phone was admitted, so it learns of a close even while its own queue is stuck
    // or the text has left the ring.
    [[nodiscard]] std::uint64_t close_all_count() const;

private:
    std::shared_ptr<detail::MirrorBroadcastState> m_state;
};

// The most bytes of phone messages the host holds at once, summed over every phone: the text
// being received and, until its answer is sent, the parsed form of a request (estimated). One
// message may be as large as the WebSocket's own limit, but several phones together may not
// hold more than this.
inline constexpr std::size_t mirror_buffered_bytes_max = 160 * 1024 * 1024;

// What the host shares with every phone session outside its lock: the event broadcast, the
// number of connected phones and the bytes their messages hold.
struct MirrorHub {
    explicit MirrorHub(std::size_t broadcast_bytes = mirror_broadcast_bytes)
        : events(broadcast_bytes)
    {
    }

    MirrorBroadcast events;
    std::atomic<std::uint64_t> clients { 0 };
    std::atomic<std::size_t> buffered_bytes { 0 };
    std::size_t buffered_bytes_max = mirror_buffered_bytes_max;

    // Counts a phone in; the count after.
    std::uint64_t add_client();
    // Counts a phone out, never below zero; the count after.
    std::uint64_t remove_client();

    // Takes `bytes` of the shared budget; false, taking nothing, when they do not fit.
    [[nodiscard]] bool take_buffered(std::size_t bytes);
    void give_buffered(std::size_t bytes);
};

// Stops one run's HTTP server: when sent, or when dropped unsent. Move-only, fires once.
class MirrorStopSignal {
public:
    MirrorStopSignal() = default;
    explicit MirrorStopSignal(std::function<void()> stop);
    MirrorStopSignal(MirrorStopSignal&&) noexcept;
    MirrorStopSignal& operator=(MirrorStopSignal&&) noexcept;
    MirrorStopSignal(MirrorStopSignal const&) = delete;
    MirrorStopSignal& operator=(MirrorStopSignal const&) = delete;
    ~MirrorStopSignal();

    void send();
    [[nodiscard]] explicit operator bool() const { return static_cast<bool>(m_stop); }

private:
    std::function<void()> m_stop;
};

// How a tunnel child was found ended: its exit status text, or the error of asking.
struct MirrorTunnelExit {
    std::optional<std::string> status;
    std::optional<std::string> poll_error;
};

// A started tunnel as the host holds it. The tunnel module fills in the closures; the host
// calls `poll` and `remove_container_in_background` under its lock (neither may wait) and
// `stop` outside it.
struct MirrorTunnel {
    std::string public_base_url;
    std::string adapter_kind; // "host_binary" or "docker"
    // Nothing while the child runs; its exit once it has ended (remembered after the first time).
    std::function<std::optional<MirrorTunnelExit>()> poll;
    // Removes the tunnel's container on a thread of its own; does nothing without one.
    std::function<void()> remove_container_in_background;
    // Ends the child (and its container); may block.
    std::function<void()> stop;
};

// Starts the tunnel that publishes 127.0.0.1:<port>; the error text when it cannot. Defined
// by the tunnel module.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<MirrorTunnel>>> start_mirror_tunnel(std::uint16_t port);

// One run of the mirror, from a start until a stop takes it out.
struct MirrorRun {
    std::uint64_t id = 0; // tells a start whether the run it made is still the current one
    MirrorStopSignal shutdown; // empty until the server is bound
    std::shared_ptr<MirrorTunnel> tunnel;
    std::string token;
    std::string dist;
    std::optional<std::string> url;
    std::optional<std::string> error;
    std::uint16_t port = 0; // asked for until bound, then the bound port
    // The server binds 127.0.0.1 only: another machine on the LAN cannot reach it, so no LAN
    // address is offered while this holds.
    bool loopback_only = true;
    bool read_only = true;
    MirrorPhase phase = MirrorPhase::starting;
};

// What the phones' RPC methods need: the application and its session manager. `app` lives
// for the whole run (it is the run's static handle).
struct MirrorHostContext {
    AppHandle* app = nullptr;
    std::shared_ptr<SessionManager> session_manager;
};

// Everything guarded by the host's lock.
struct MirrorHostState {
    std::optional<MirrorRun> current_run;
    std::optional<MirrorHostContext> host_context;
    MirrorConfig config;
    std::uint32_t max_clients = 4; // 1 to 16
    bool read_only = true; // for the next start; outlives runs
};

// The mirror's shared state: one per application run, held by shared references from
// commands, handlers and phone sessions.
struct MirrorHost {
public:
    explicit MirrorHost(MirrorConfig config);

    // Runs `f` with the state under the host's lock. Keep it short and never wait inside:
    // no I/O, no child, no other lock.
    template<typename F>
    decltype(auto) with_state(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_state);
    }

    // A copy of the configuration, taken under the lock.
    [[nodiscard]] MirrorConfig config_snapshot() const;

    [[nodiscard]] MirrorHub& hub() const { return *m_hub; }
    [[nodiscard]] std::shared_ptr<MirrorHub> shared_hub() const { return m_hub; }

private:
    std::shared_ptr<MirrorHub> m_hub;
    mutable std::mutex m_mutex;
    MirrorHostState m_state;
    // Carries the application's session events to every phone for as long as the host lives.
    EventSubscription m_relay;
};

// The record every mirror command answers with.
struct MirrorStatus {
    bool running = false;
    std::optional<std::string> public_url;
    std::optional<std::string> lan_url; // left out of the JSON when absent
    std::optional<std::uint16_t> local_port;
    std::optional<std::string> token;
    std::optional<std::string> token_tail;
    std::uint32_t clients = 0;
    std::uint32_t max_clients = 4;
    MirrorPhase phase = MirrorPhase::stopped;
    std::optional<std::string> error;
    bool read_only = true;
};

// Keys in the record's order: running, publicUrl, lanUrl, localPort, token, tokenTail,
// clients, maxClients, phase, error, readOnly.
[[nodiscard]] nlohmann::ordered_json mirror_status_json(MirrorStatus const& status);

// The status now; notices a tunnel child that has died (live → tunnel_dead). Takes the host's
// lock itself. Never fails.
[[nodiscard]] MirrorStatus mirror_status_snapshot(MirrorHost& host);

// Puts the application and its session manager in place for the phones' RPC methods.
void attach_mirror_host_context(MirrorHost& host, AppHandle* app, std::shared_ptr<SessionManager> session_manager);

// A copy of the attached context, or nothing.
[[nodiscard]] std::optional<MirrorHostContext> mirror_host_context(MirrorHost& host);

// Whether phones may change nothing: the run's switch while running, else the host's.
[[nodiscard]] bool mirror_read_only(MirrorHost& host);

// The run's token while running.
[[nodiscard]] std::optional<std::string> mirror_current_token(MirrorHost& host);

// The last six characters (not bytes) of a token, the whole token when shorter. The only
// form in which a token may reach a log.
[[nodiscard]] std::string mirror_token_tail(std::string_view token);

// 32 random bytes from the system's strong generator, as unpadded URL-safe base64 (43
// characters).
[[nodiscard]] std::string random_token_base64();

// Equal length and equal bytes, in a time that depends only on the length.
[[nodiscard]] bool mirror_tokens_equal(std::string_view presented, std::string_view expected);

// Starts a run: token, dist folder, loopback server, tunnel. A start while running answers
// the running status unchanged. Fails only when the server cannot be bound.
[[nodiscard]] boost::asio::awaitable<Result<MirrorStatus>> start_mirror_host(std::shared_ptr<MirrorHost> host);

// Ends the run: the token stops matching at once, every phone session is told to close, the
// server stops and the tunnel ends. Never fails; a stop while stopped only logs.
void stop_mirror_host(MirrorHost& host);

} // namespace pelmor
