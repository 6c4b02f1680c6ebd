#pragma once

#include <cstdint>
#include <mutex>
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
    bool no_tunnel = false;
};

// On for "1", "on", "yes" or "true" in any letter case after trimming; unset, not valid
// text or anything else is off.
[[nodiscard]] bool env_flag(char const* name);

// Reads the six variables in the order headless, token, port, no_tunnel, dist, max clients.
[[nodiscard]] MirrorConfig read_mirror_config();

// The mirror's shared state. Created stopped and read-only; the mirror itself (server,
// tunnel, clients) fills in the rest.
struct MirrorHost {
    explicit MirrorHost(MirrorConfig config)
        : client_limit(config.max_clients)
        , m_config(std::move(config))
    {
    }

    // A copy of the configuration, taken under the host's lock.
    [[nodiscard]] MirrorConfig config_snapshot() const
    {
        std::lock_guard lock(m_mutex);
        return m_config;
    }

    bool read_only = true;
    bool running = false;
    std::uint32_t client_limit = 4;

private:
    mutable std::mutex m_mutex;
    MirrorConfig m_config;
};

} // namespace pelmor
