#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace pelmor::platform {

// Asks the desktop's file manager to show `item` selected (Linux: the FileManager1 D-Bus
// service of the session bus). Fails when no file manager answers within a few seconds.
[[nodiscard]] Result<void> show_item_in_file_manager(std::filesystem::path const& item);

// Opens `folder` with the desktop's default handler (Linux: `xdg-open`, the folder as its one
// argument). Returns once the opener has started; nothing waits for it.
[[nodiscard]] Result<void> open_folder(std::filesystem::path const& folder, std::string const& child_path);

} // namespace pelmor::platform
