#pragma once

// The scheduled automations in automations.json (application home), as far as the rest of the
// application reads them: the scheduler and the automation commands that change the file are
// not part of this build.

#include "core/timestamp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

struct AppSettings;

// One automation: a prompt sent on a schedule, each time in a new chat. Fields in file order.
struct Automation {
    std::string id;
    std::string title;
    std::string prompt;
    bool enabled = true;
    std::optional<std::string> project_id;
    std::optional<std::string> model_id;
    std::optional<std::string> effort;
    std::string frequency = "daily";
    std::string time = "09:00"; // local "HH:MM"
    std::vector<std::uint8_t> weekdays; // 0 = Sunday; empty: every day
    std::string notify = "all";
    Timestamp created_at {};
    Timestamp updated_at {};
    std::optional<Timestamp> last_run_at;
    std::optional<Timestamp> next_run_at;

    bool operator==(Automation const&) const = default;
};

// The records of a file's text, newest `updatedAt` first (equal times keep file order). Any
// fault anywhere (not one JSON array, a record neither an object nor an array of exactly 15
// values, a missing required key, a repeated key, a wrong type, a weekday outside 0..255, a
// time that is not RFC 3339, a byte-order mark) gives an empty list.
[[nodiscard]] std::vector<Automation> parse_automations(std::string_view text);

// The records of automations.json in the application home, read afresh; empty when the file is
// missing or unreadable, or as parse_automations says. Never fails and logs nothing.
[[nodiscard]] std::vector<Automation> load_automations();

// Whether a close request of the main window hides it to the tray rather than starting the
// quit: `closeToTray`, or `keepTrayForSchedules` while at least one automation is enabled.
// Reads automations.json afresh when it matters.
[[nodiscard]] bool close_hides_to_tray(AppSettings const& settings);

} // namespace pelmor
