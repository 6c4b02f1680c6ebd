#pragma once

#include "core/result.hpp"

#include <filesystem>

namespace pelmor {

// Makes sure the application folders exist, then creates the general workspace folder
// (workspaces/general in the application home) when it is missing. Returns its path, or
// "create general workspace: <error>".
[[nodiscard]] Result<std::filesystem::path> ensure_general_workspace();

} // namespace pelmor
