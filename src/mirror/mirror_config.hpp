#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelmor {

// The mirror's configuration, read once at start from the DOVU_MIRROR_* variables.
struct MirrorConfig {
    std::optional<std::string> token;
    std::optional<std::string> dist_folder;
    std::optional<std::uint16_t> port; // absent: the mirror picks one
    std::uint32_t max_clients = 4; // 1 to 16
    bool headless = false;
    bool no_tunnel = false; // PELMOR_MIRROR_NO_TUNNEL or DOVU_MIRROR_NO_TUNNEL
};

// On for "1", "on", "yes" or "true" in any letter case after trimming; unset, not valid
// text or anything else is off.
[[nodiscard]] bool env_flag(char const* name);

// Reads the six variables in the order headless, token, port, no_tunnel, dist, max clients.
[[nodiscard]] MirrorConfig read_mirror_config();

} // namespace pelmor
