#pragma once

// What connect and the prewarm add to an agent launch: the model id the agent runs, the rules
// text of a cold spawn and the spawn that brings the session data mode along.

#include "agent/launch/launch.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

inline constexpr std::string_view official_default_model = "pelmor-2.1";

// The model id to start or switch an agent with: the active custom provider when there is
// one; otherwise the trimmed request, with the official family names ("dovu" in any case,
// "dovu-…", "dovu_…") and provider table ids mapped to the official default. Reads the agent
// home's config.toml.
[[nodiscard]] std::string resolve_session_model_id(std::string_view requested);

// The guidance every cold-started agent gets on how to cite paths so the page can show them.
[[nodiscard]] std::string_view path_citation_rules();
// The guidance that comes with the official auxiliary tools on a custom main model.
[[nodiscard]] std::string_view official_aux_rules();

// The rules text of a cold spawn: the chat's extra rules (trimmed, when not blank), the path
// citation text and, when the official auxiliary tools are injected, their guidance, joined
// by one empty line.
[[nodiscard]] std::optional<std::string> compose_session_rules(
    std::optional<std::string_view> extra_rules, bool official_aux);
// The same with the official-aux decision taken now.
[[nodiscard]] std::optional<std::string> compose_session_rules(std::optional<std::string_view> extra_rules);

using SpawnedAgent = std::expected<std::pair<std::shared_ptr<acp::AcpClient>, acp::AgentEventReceiver>, SessionError>;

// Starts the agent tool in `working_dir` with the session data mode of the settings. Blocks:
// run it on the blocking pool.
[[nodiscard]] SpawnedAgent spawn_agent_with_settings(boost::asio::any_io_executor executor,
    std::filesystem::path const& cli_path, std::filesystem::path const& working_dir, acp::AgentLaunchOptions options);

} // namespace pelmor
