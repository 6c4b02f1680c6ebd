#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::platform {

// The tool folders every child's PATH gets after the inherited entries, whether they exist or
// not: the agent tool's bin, ~/.local/bin, cargo, the Node.js package managers and the
// system's program folders, built on `home_text` (the user's home as text).
[[nodiscard]] std::vector<std::string> fixed_child_path_entries(std::string const& home_text);

// The file names under which `name` may be an executable in one folder (with each PATHEXT
// extension on Windows; the name itself here).
[[nodiscard]] std::vector<std::string> executable_name_candidates(std::string_view name);

// Whether `candidate` is a program that can be started: an existing item that is not a folder
// (links are not followed for that test) and, where the platform has one, carries the
// execute permission.
[[nodiscard]] bool is_program_file(std::filesystem::path const& candidate);

} // namespace pelmor::platform
