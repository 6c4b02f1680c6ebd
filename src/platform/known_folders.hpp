#pragma once

#include <filesystem>
#include <optional>

namespace pelmor::platform {

// The per-user roaming application-data folder (Windows: FOLDERID_RoamingAppData;
// Linux: $XDG_DATA_HOME, else ~/.local/share). nullopt when it cannot be resolved.
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_data_dir();

// The per-user local application-data folder (Windows: FOLDERID_LocalAppData;
// Linux: $XDG_STATE_HOME, else ~/.local/state). nullopt when it cannot be resolved.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data_dir();

} // namespace pelmor::platform
