#pragma once

#include <filesystem>
#include <optional>

namespace pelmor::platform {

// The running program's own file; nullopt when the system does not say.
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

} // namespace pelmor::platform
