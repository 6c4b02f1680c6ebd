#pragma once

// The tool audit ledger: one JSON line per tool start, tool end and permission decision in
// `audit/tool_ledger.jsonl` of the application home, written with secrets masked, kept under
// 2 MiB by rotation and trimmed by the retention setting. Also the table of permission
// requests shown to the user, whose context the answer's ledger row needs.

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// One ledger line. Optional members are left out of the line when absent.
struct ToolLedgerEntry {
    std::string ts {};
    std::optional<std::string> session_id {};
    std::optional<std::string> project_path {};
    std::string tool_name {};
    std::string event {}; // "tool_start", "tool_end" or "permission"
    std::optional<std::string> permission {};
    std::optional<std::string> outcome {};
    std::optional<std::string> summary {};

    bool operator==(ToolLedgerEntry const&) const = default;
};

inline constexpr std::uintmax_t tool_ledger_size_budget = 2 * 1024 * 1024;
inline constexpr std::size_t tool_ledger_rotation_keep = 4000;

// `audit/tool_ledger.jsonl` in the application home; creates the folder on the way and
// ignores a failure to do so (the append reports it).
[[nodiscard]] std::filesystem::path tool_ledger_path();

// The text with secrets masked, control characters other than tab and line feed removed,
// trimmed and cut to `max_chars` characters. May be empty.
[[nodiscard]] std::string clean_ledger_text(std::string_view text, std::size_t max_chars);

// The compact JSON line (without its line feed), keys in declared order.
[[nodiscard]] std::string serialize_tool_ledger_entry(ToolLedgerEntry const& entry);

// One line read back (snake-case keys accepted, every text cleaned again); nothing for a line
// that is not an entry.
[[nodiscard]] std::optional<ToolLedgerEntry> parse_tool_ledger_line(std::string_view line);

// Milliseconds since the epoch of an RFC 3339 text with "Z" or a numeric offset.
[[nodiscard]] std::optional<std::int64_t> parse_ledger_ts_ms(std::string_view text);

// The current UTC time as the ledger writes it: three fraction digits and "Z".
[[nodiscard]] std::string ledger_timestamp_now();

// One row built from raw texts, each cleaned and cut for the ledger and stamped with now.
struct ToolAuditFields {
    std::string_view session_id {};
    std::optional<std::string_view> project_path {};
    std::string_view tool_name {};
    std::string_view event {};
    std::optional<std::string_view> permission {};
    std::optional<std::string_view> outcome {};
    std::optional<std::string_view> summary {};
};
[[nodiscard]] ToolLedgerEntry build_tool_audit_record(ToolAuditFields const& fields);

// Appends the entry as one line, then rotates past the size budget and applies the retention
// setting. Blocks on file work; a failure is logged ("append failed: …") and not reported.
void append_tool_ledger(ToolLedgerEntry const& entry);

// The same, returning the failure text ("mkdir: …", "open: …", …) for callers and tests
// that want it.
[[nodiscard]] Result<void> try_append_tool_ledger(ToolLedgerEntry const& entry);

// Drops entries older than `days` (only 7, 30 and 90 prune; other values keep everything) and
// returns how many were dropped.
[[nodiscard]] Result<std::uint32_t> prune_tool_ledger_by_settings(std::optional<std::uint32_t> days);

// The context of a permission request shown to the user, kept until it is answered.
struct PermissionContext {
    std::string tool {};
    std::string detail {};
};

// Remembers the request's tool and title, cleaned for the ledger, under (session, request id).
// An empty session id records nothing; a table grown past 512 entries is emptied first.
void remember_permission_context(
    std::string_view session_id, std::uint64_t rpc_id, std::string_view tool_name, std::string_view title);

// Takes the remembered context of the answered request out of the table.
[[nodiscard]] std::optional<PermissionContext> take_permission_context(
    std::string_view session_id, std::uint64_t rpc_id);

// Empties the table (clearing the ledger does).
void clear_permission_contexts();

} // namespace pelmor
