#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Coalescing of streamed answer and thought text into `session://stream` events. One event per
// agent chunk floods the web view, so a chat holds back at most one pending chunk and merges
// the following chunks of the same message into it until it has grown past 599 bytes, is
// 40 ms old, the message, kind or thought phase changes, or the last chunk arrives.
//
// Callers hold the lock of the runtime that owns the pending slot, and pass the monotonic
// time: the coalescer reads no clock of its own, so tests drive time by hand.
namespace pelmor {

using StreamClock = std::chrono::steady_clock;

// A held chunk is flushed once its text has more bytes than this.
inline constexpr std::size_t stream_chunk_max_held_bytes = 599;
// A held chunk is flushed once it is this old; the delayed flush task waits this long too.
inline constexpr std::chrono::milliseconds stream_chunk_max_age { 40 };

// The chunk a chat holds back, at most one.
struct PendingStreamChunk {
    std::string message_id; // The open assistant message at the time, or empty.
    std::string text; // The merged text.
    std::string phase; // Sent as `thoughtPhase`.
    StreamClock::time_point started;
    bool thought = false;
    bool done = false;
};

// One text chunk of a turn as the dispatchers hand it over.
struct StreamChunk {
    bool thought = false;
    std::string message_id;
    std::string text;
    std::string phase; // "new", "open", "continue" for thoughts; "none" for answer text.
    bool done = false;
};

// The `session://stream` payload, keys in their fixed order.
[[nodiscard]] nlohmann::ordered_json stream_event_payload(std::string_view session_id, std::string_view message_id,
    std::string_view text, bool done, bool thought, std::string_view phase);

// Merges one chunk into the chat's pending slot, or sends it. True when a chunk is held
// afterwards: the caller then advances its stream generation and schedules a delayed flush.
[[nodiscard]] bool push_stream_chunk(std::optional<PendingStreamChunk>& pending, std::string_view session_id,
    StreamChunk chunk, StreamClock::time_point now);

// Takes the held chunk out of the slot and sends it when it has text or is the last one;
// otherwise drops it. Nothing happens when nothing is held.
void emit_stream_chunk(std::optional<PendingStreamChunk>& pending, std::string_view session_id);

// Whether the delayed flush task should send the held chunk now: it has text, and has either
// grown past the size limit or reached the age limit.
[[nodiscard]] bool held_chunk_due(PendingStreamChunk const& chunk, StreamClock::time_point now);

} // namespace pelmor
