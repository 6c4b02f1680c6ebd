#pragma once

// The one list of events the back end sends (src/core/events.manifest): their names and the keys
// and types of their payloads. The front end's payload types are generated from the same list.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// True when the name is listed.
[[nodiscard]] bool is_known_event(std::string_view name);

// Every listed event name, in the list's order.
[[nodiscard]] std::vector<std::string_view> known_event_names();

// Why the payload does not fit the event's row (an unknown name, a missing or unlisted key, a
// value of another type), or nothing when it fits.
[[nodiscard]] std::optional<std::string> check_event_payload(std::string_view name, nlohmann::json const& payload);

} // namespace pelmor
