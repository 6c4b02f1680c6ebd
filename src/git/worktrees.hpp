#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// A project's git worktrees: listing (soft failures in the reply), creation, removal and
// pruning (every failure an error text), and the push of the current branch.
namespace pelmor::git {

using ojson = nlohmann::ordered_json;

[[nodiscard]] Result<ojson> list_worktrees(std::string const& project);
[[nodiscard]] Result<ojson> add_worktree(std::string const& project, std::string const& name,
    std::optional<std::string> const& start_point, std::optional<std::string> const& layout);
[[nodiscard]] Result<ojson> remove_worktree(std::string const& project, std::string const& worktree_path, bool force);
[[nodiscard]] Result<ojson> gc_worktrees(
    std::string const& project, bool dry_run, bool force, std::optional<std::string> const& max_age);
[[nodiscard]] Result<ojson> push_branch(std::string const& project);

// The folder of a new worktree for the layout ("sibling" or the agent tool's "cli" folder).
[[nodiscard]] Result<std::string> worktree_path_for_layout(
    bool sibling, std::string const& main_path, std::string const& name);

// A remote URL without the user name and password of its address.
[[nodiscard]] std::string url_without_credentials(std::string const& url);

// Secrets masked, trimmed, cut to 4,000 characters followed by "…".
[[nodiscard]] std::string redact_and_clip_output(std::string_view bytes);

// `~/.dovu` as the listing shows it.
[[nodiscard]] std::string cli_dovu_home_text();

} // namespace pelmor::git
