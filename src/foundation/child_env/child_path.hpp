#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The PATH every child receives: the inherited entries (empty and repeated pieces dropped,
// each at its first place), then the fixed tool folders, then the conda/mamba, pyenv and nvm
// folders that exist now. Recomputed at every call; nullopt only for an empty list.
[[nodiscard]] std::optional<std::string> augmented_child_path();

// Appends `entry` unless it is empty or already present (exact text).
void push_path_entry(std::vector<std::string>& entries, std::string_view entry);

// Appends `folder` when it is an existing folder (links followed) and no equal path is present.
void push_existing_folder(std::vector<std::filesystem::path>& candidates, std::filesystem::path const& folder);

// The full path of a program found on the application's own PATH (not the augmented one); a
// name with a separator is resolved against the current folder. nullopt when nothing
// qualifies.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name);

} // namespace pelmor
