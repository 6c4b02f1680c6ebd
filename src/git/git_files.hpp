#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <string>

// The commands over single project files: delete, restore from HEAD, show at HEAD and rewrite.
// Each blocks its thread for its git children and file work; soft failures travel in the reply.
namespace pelmor::git {

using ojson = nlohmann::ordered_json;

inline constexpr std::size_t max_patch_bytes = 2'097'152;
inline constexpr std::size_t max_shown_chars = 400'000;

[[nodiscard]] ojson delete_project_file(std::string const& project, std::string const& path, bool confirm);
[[nodiscard]] Result<ojson> checkout_file(std::string const& project, std::string const& path, bool confirm_untracked);
[[nodiscard]] Result<ojson> show_file(std::string const& project, std::string const& path);
[[nodiscard]] ojson apply_file_patch(std::string const& project, std::string const& path, std::string const& content);

} // namespace pelmor::git
