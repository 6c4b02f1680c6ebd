#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The MCP doctor: the agent tool's own `mcp doctor --json`, for all servers or one, read into
// one report (summary, servers with their checks, configuration sources, or the raw text).
namespace pelmor::mcp {

inline constexpr std::chrono::seconds mcp_doctor_limit { 90 };

// Trimmed; past `limit` characters cut to them and "…".
[[nodiscard]] std::string trim_and_cut(std::string_view text, std::size_t limit);

// The report for the tool's output `text` (trimmed, not empty); `name` the server asked for.
[[nodiscard]] nlohmann::ordered_json mcp_doctor_report(std::string_view text, std::optional<std::string> const& name);

// Runs the doctor (blocks up to 90 s; the run is ended with its group past that).
[[nodiscard]] Result<nlohmann::ordered_json> run_mcp_doctor(std::optional<std::string> const& name);

} // namespace pelmor::mcp
