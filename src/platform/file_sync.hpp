#pragma once

#include "core/result.hpp"

#include <filesystem>

namespace pelmor::platform {

// Flushes a file's data to the disk, so a rename after it never exposes a file that a crash
// could leave empty.
[[nodiscard]] Result<void> sync_file(std::filesystem::path const& path);

} // namespace pelmor::platform
