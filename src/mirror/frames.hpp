#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

// Reading one text message a phone sends over the mirror's WebSocket, and writing the envelope of
// an event it is sent, without the socket.
namespace pelmor {

// A phone's request: {"type": "req", "id": …, "method": "…", "params": …}. The id is echoed
// as sent (null when absent); a method that is not a text reads as ""; params default to {}.
struct MirrorRequestFrame {
    nlohmann::json id;
    std::string method;
    nlohmann::json params;
};

// The request in a message; nothing for a JSON value that is not a request (a non-object, or
// a "type" other than "req"), which gets no answer; the parser's text when the message is not
// one JSON value, which gets an "invalid JSON" answer.
[[nodiscard]] Result<std::optional<MirrorRequestFrame>> read_mirror_frame(std::string const& text);

// The phone's envelope of one host event: {"name", "payload", "type": "event"}, compact, keys
// in byte order. Text that is not UTF-8 is sent with replacement characters rather than lost.
[[nodiscard]] std::string mirror_event_frame(std::string_view name, nlohmann::json const& payload);

} // namespace pelmor
