#pragma once

#include <optional>
#include <string>

namespace pelmor::platform {

// The value of an environment variable when it is set and holds valid text (UTF-8 here,
// UTF-16 on Windows); nullopt when it is unset or not valid text.
[[nodiscard]] std::optional<std::string> env_text(char const* name);

// Like env_text, but an empty value also counts as unset.
[[nodiscard]] std::optional<std::string> env_text_nonempty(char const* name);

} // namespace pelmor::platform
