#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace pelmor::platform {

// Makes `folder` (its parent must exist) a folder only its owner may enter: created 0700 when
// missing, narrowed to 0700 when wider. Refused when the item there is a symbolic link, not a
// folder, or another user's.
[[nodiscard]] Result<void> ensure_private_folder(std::filesystem::path const& folder);

// Creates `path` as a new owner-only file holding `bytes`. Never opens an existing file or
// follows a symbolic link in the last component: false when the name is already taken (by a
// file, folder or link). The file is removed again when the write fails part-way.
[[nodiscard]] Result<bool> write_new_file_exclusive(std::filesystem::path const& path, std::string_view bytes);

} // namespace pelmor::platform
