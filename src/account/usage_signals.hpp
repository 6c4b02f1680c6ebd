#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The agent tool's per-session usage counters (signals.json in each session folder of its
// session stores), read only: one call log entry per session and the totals of each UTC day.
namespace pelmor {

struct CallLogEntry {
    std::uint64_t sort_time = 0;
    std::string id;
    std::string title;
    std::optional<std::string> model;
    std::optional<std::string> project_path;
    std::optional<std::string> started_at;
    std::optional<std::uint64_t> duration_secs;
    std::uint64_t turns = 0;
    std::uint64_t tool_calls = 0;
    std::uint64_t context_tokens = 0;
    std::uint64_t errors = 0;
};

struct UsageDayTotals {
    std::uint64_t tokens = 0;
    std::uint64_t sessions = 0;
};

// Keyed by days since 1970-01-01 (UTC).
using UsageDays = std::map<std::int64_t, UsageDayTotals>;

// The largest signals.json read; a larger one adds nothing.
inline constexpr std::uint64_t signals_file_cap = std::uint64_t { 1 } << 20;

// Walks `folder` (depth 0 for a root) down to depth 6, reading each session folder (one that
// holds a regular signals.json) once by name. Links are not followed.
void scan_usage_signals(std::filesystem::path const& folder, int depth, std::vector<CallLogEntry>& log,
    UsageDays& days, std::set<std::string>& seen);

// The working folder the agent tool names a session store folder after: percent escapes and
// '+' decoded when the name holds a '%' and decodes to UTF-8; the name itself otherwise.
[[nodiscard]] std::string decode_project_folder_name(std::string const& name);

// "YYYY-MM-DD" of a day number.
[[nodiscard]] std::string utc_day_text(std::int64_t day);

} // namespace pelmor
