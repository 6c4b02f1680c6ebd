#pragma once

#include "agent/tool/agent_cli.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// The team-managed configuration fetched and applied by the agent tool's `setup`: its
// answers turned into results for the page, every text and payload masked first.
namespace pelmor {

// "cli_missing", "timeout", "missing_auth", "signature_rejected", "rejected", "parse" or
// "other".
[[nodiscard]] std::string classify_setup_error(std::string_view text);

// The masked text of a failed run: standard error, else standard output, else the headline,
// at most 1200 characters.
[[nodiscard]] std::string setup_failure_text(
    std::string_view stdout_text, std::string_view stderr_text, std::string_view headline);

[[nodiscard]] nlohmann::ordered_json build_setup_preview_result(std::string_view answer);

// The result of `setup --json`.
[[nodiscard]] nlohmann::ordered_json setup_preview_result(Result<AgentCliOutput> const& run);

// The result of `setup`; `applied` tells the caller to restart the live agent.
[[nodiscard]] nlohmann::ordered_json setup_install_result(Result<AgentCliOutput> const& run, bool& applied);

} // namespace pelmor
