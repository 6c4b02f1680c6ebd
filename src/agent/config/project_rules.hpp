#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The instruction files a project keeps for coding agents: AGENTS.md and its spellings and
// CLAUDE.md at the top, the rule files of .dovu/rules and the AGENTS.md files nested in .dovu;
// and the AGENTS.md a project gets from the template.
namespace pelmor {

// Trimmed, ASCII case ignored: "agents.md" or "agent.md".
[[nodiscard]] bool is_agents_md_name(std::string_view name);
// Trimmed, ASCII case ignored: "claude.md".
[[nodiscard]] bool is_claude_md_name(std::string_view name);

struct RuleFileEntry {
    std::string relative_path;
    std::string absolute_path;
    std::string kind; // agents_md, claude_md, dovu_rules, nested_agents
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
};

inline constexpr std::size_t rule_file_limit = 200;
inline constexpr int rule_walk_depth_limit = 7;

// One listing's state: the entries and the relative paths already met.
struct RuleListing {
    std::vector<RuleFileEntry> entries;
    std::set<std::string> seen;
};

// Records one candidate file under its relative path when it is one of the four kinds.
void collect_rule_file(RuleListing& listing, std::filesystem::path const& project, std::string_view relative);
// Walks one folder of the .dovu tree (depth 0 is .dovu itself; links are never followed).
void walk_nested_rule_files(
    RuleListing& listing, std::filesystem::path const& project, std::string const& relative_folder, int depth);

// The trimmed text as a folder that exists. Errors: "empty project path", "project path is not
// a directory: <trimmed>".
[[nodiscard]] Result<std::filesystem::path> resolve_rules_project_folder(std::string_view text);

// { projectPath, rules, hasAgentsMd, preferredAgentsPath }
[[nodiscard]] Result<nlohmann::ordered_json> list_project_rules(std::string_view project_path);

// The bytes of a new AGENTS.md.
[[nodiscard]] std::string_view agents_md_template();

// An existing agents file is reported as it is; otherwise AGENTS.md is created from the
// template, exclusively: a file that appears meanwhile is never truncated, and a failed write
// leaves no partial file. { projectPath, relativePath, absolutePath, created, alreadyExisted }
[[nodiscard]] Result<nlohmann::ordered_json> ensure_agents_template(std::string_view project_path);

} // namespace pelmor
