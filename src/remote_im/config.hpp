#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>

namespace pelmor {

// The Remote IM bridge's persisted switches, "bridge-config.json" in the `remote` folder.
struct BridgePersistedConfig {
    bool enabled = false;
    std::string lifecycle = "attached";
    bool allow_remote_yolo = false;
};

// Creates the application home's `remote` folder and its `logs` folder (failures ignored)
// and returns the `remote` folder.
[[nodiscard]] std::filesystem::path remote_im_logs_dir();

// True when "channels.json" in `remote_dir` lists an instance with both `enabled` and
// `hasCredentials` set. A missing or damaged file counts as no instances.
[[nodiscard]] bool has_enabled_instance_with_credentials(std::filesystem::path const& remote_dir);

// Loads the configuration from `remote_dir`: the file when it exists (damaged: defaults),
// otherwise derived from "channels.json". Never fails, never logs.
[[nodiscard]] BridgePersistedConfig load_bridge_config(std::filesystem::path const& remote_dir);

// The file's form: two-space indent, keys enabled, lifecycle, allowRemoteYolo; an empty
// lifecycle is written as "attached".
[[nodiscard]] std::string bridge_config_text(BridgePersistedConfig const& config);

// Writes the configuration through the locked atomic writer; a failure is logged as a
// warning and otherwise dropped.
void persist_bridge_config(BridgePersistedConfig const& config);

// The Remote IM bridge's shared state: the configuration and the runtime state, guarded
// by the bridge lock. The bridge runtime adds its own state here.
struct RemoteImState {
    explicit RemoteImState(BridgePersistedConfig loaded)
        : config(std::move(loaded))
    {
    }

    std::mutex bridge_lock;
    BridgePersistedConfig config;
    bool running = false;
};

} // namespace pelmor
