#pragma once

#include "agent/data/session_store.hpp"
#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The search over the agent tool's sessions: its own `sessions search` sub-command (JSON form
// first, the text form when it refuses --json), completed from the local listing, and a local
// filter over the listing when the tool is missing, fails or finds nothing.
namespace pelmor {

struct CliSearchHit {
    std::string session_id;
    std::string title;
    std::optional<std::string> first_prompt;
    std::optional<std::string> status;
    std::optional<std::string> updated_label;
};

struct CliSearchOutput {
    std::string stdout_text;
    std::string stderr_text;
    bool success = false;
};

inline constexpr std::chrono::seconds cli_sessions_search_limit { 25 };

// Runs `<tool> sessions search <query> -n <limit> [--json]` with the agent home as
// PELMOR_HOME. Errors: "Failed to run pelmor sessions search: <detail>", "pelmor sessions
// search timed out after 25s".
[[nodiscard]] Result<CliSearchOutput> run_cli_sessions_search(std::filesystem::path const& tool,
    std::filesystem::path const& agent_home, std::string_view query, std::uint32_t limit, bool json,
    std::chrono::seconds time_limit = cli_sessions_search_limit);

[[nodiscard]] bool is_sessions_search_usage_error(std::string_view text);
[[nodiscard]] std::optional<std::vector<CliSearchHit>> parse_sessions_search_json(std::string_view text);
[[nodiscard]] std::vector<CliSearchHit> parse_sessions_search_output(std::string_view text);

[[nodiscard]] Result<std::vector<CliSessionSearchEntry>> filter_cli_sessions_locally(
    std::string_view query, std::uint32_t limit, std::string_view session_data_mode);

// The whole search: an empty list for a blank query; the limit 40 when absent, held in 1..100.
[[nodiscard]] Result<std::vector<CliSessionSearchEntry>> search_cli_sessions(std::string_view query,
    std::optional<std::uint32_t> limit, std::string_view session_data_mode,
    std::optional<std::filesystem::path> const& tool);

} // namespace pelmor
