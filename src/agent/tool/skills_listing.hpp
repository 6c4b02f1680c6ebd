#pragma once

#include "agent/config/skill_files.hpp"
#include "agent/tool/cli_inspect.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

// The skills a project sees: the agent tool's inspect report merged with the skills found on
// disk in the five skills roots, each with its switch from extensions.json.
namespace pelmor {

inline constexpr std::size_t skill_scan_budget = 500;

// The skills of the disk roots (three of the user, two of a usable project path), one per
// name ignoring ASCII case, a project skill never replaced by another.
[[nodiscard]] std::vector<SkillEntry> discover_disk_skills(std::optional<std::string_view> project_path);

// The entries of the report's `skills` array.
[[nodiscard]] std::vector<SkillEntry> skills_from_inspect_report(nlohmann::json const& report);

// { skills: [{ name, description, source, path, userInvocable, enabled }], skillRoots, error? }
[[nodiscard]] nlohmann::ordered_json merge_skills_listing(std::vector<SkillEntry> const& disk, InspectOutcome const& inspect,
    std::optional<std::string_view> project_path);

// The whole listing; blocks (the inspect run, then the scan): call it from the blocking pool.
[[nodiscard]] nlohmann::ordered_json list_skills(std::optional<std::string_view> project_path);

} // namespace pelmor
