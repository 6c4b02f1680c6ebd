#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Custom agents (sub-agents a session may delegate to): one Markdown file per agent in an
// agents folder, its name the file name. Listing, the catalog beside the built-in agents, the
// rules for a new agent's name and the file a new agent gets.
namespace pelmor {

struct AgentFileEntry {
    std::string name;
    std::filesystem::path path;
};

// The agent name of a file name ("Reviewer.md" -> "Reviewer"); none for dot files, README and
// other endings.
[[nodiscard]] std::optional<std::string> agent_name_from_file(std::string_view file_name);

// The agent files of one folder (regular files, links followed), sorted by lower-cased name.
[[nodiscard]] std::vector<AgentFileEntry> scan_agent_dir(std::filesystem::path const& folder);

// Inner runs of white space become one '-'. Errors: "agent name is required", "invalid agent
// name", "agent name too long (max 64)", "agent name must not contain path separators",
// "agent name may only contain letters, digits, '.', '_' and '-'", "reserved agent name".
[[nodiscard]] Result<std::string> validate_agent_name(std::string_view requested);

// The text of a new agent file, or the name's error.
[[nodiscard]] Result<std::string> custom_agent_template(
    std::string_view requested, std::optional<std::string_view> description);

// The one-line description of an agent file's front matter, looked for in its first 4096
// bytes only.
[[nodiscard]] std::optional<std::string> read_agent_description(std::string_view text);

// The built-in agents, the bundled, user and project agent files, one entry per name.
// { agents: [{ name, source, path? }], userDir, projectDir?, bundledDir }
[[nodiscard]] nlohmann::ordered_json agents_catalog_listing(std::optional<std::string_view> project_path);

// Agent and persona files of the project, user, agent home and bundled folders.
[[nodiscard]] nlohmann::ordered_json discover_agent_personas(std::optional<std::string_view> project_path);

struct AgentScaffoldRequest {
    std::string name;
    std::optional<std::string> scope;
    std::optional<std::string> project_path;
    bool force = false;
    std::optional<std::string> description;
};

// Writes a new agent file from the template into the agent home's or the project's agents
// folder. { name, path, scope, created, overwritten }
[[nodiscard]] Result<nlohmann::ordered_json> scaffold_agent_file(AgentScaffoldRequest const& request);

} // namespace pelmor
