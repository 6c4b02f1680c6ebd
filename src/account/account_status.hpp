#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace pelmor {

// The account page's record (`AccountStatus`): the sign-in status, the channel agent processes
// authenticate with, whether the agent tool was found, the plan's billing, a heatmap of the
// last 371 UTC days and the recent calls. With `refresh` the membership sign-in is refreshed
// through auth/me first (at most one request, then the plan quota when that gave no usage);
// without it nothing is sent. Blocks on files and requests: call from the blocking pool.
// Never fails.
[[nodiscard]] nlohmann::ordered_json account_status_snapshot(
    std::optional<std::string> const& manual_cli_path, bool refresh);

} // namespace pelmor
