#pragma once

#include <filesystem>

namespace pelmor::platform {

// Creates the one folder `folder` (its parent must exist) so that only its owner may enter it
// (0700 on POSIX); an existing folder and every failure are ignored.
void create_owner_only_folder_quietly(std::filesystem::path const& folder);

} // namespace pelmor::platform
