#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The files that differ between the branches of two worktrees of one repository, as a pull
// request from the other branch into the base branch would show them.
namespace pelmor::git {

struct NameStatusEntry {
    std::string status; // "M", "R087" …
    std::string path; // for a rename or copy the new path
    std::optional<std::string> old_path;
};

// Reads `diff --name-status` lines; a quoted name is unquoted.
[[nodiscard]] std::vector<NameStatusEntry> parse_name_status(std::string_view text);

[[nodiscard]] Result<nlohmann::ordered_json> compare_worktrees(std::string const& base_path,
    std::string const& other_path, std::optional<std::string> const& base_branch,
    std::optional<std::string> const& other_branch);

} // namespace pelmor::git
