#pragma once

#include "commands/app_handle.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelmor::commands {

// The native open-file dialog for one file: the chosen path, nothing when the person cancels,
// or "file dialog not available without a desktop window". No thread waits meanwhile.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> pick_one_file(
    AppHandle& app, std::string title, std::vector<FileDialogFilter> filters);

} // namespace pelmor::commands
