#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// config.toml of the independent agent home: the application home joined with agent-home and
// config.toml. Computes the path only.
[[nodiscard]] std::filesystem::path agent_home_config_path();

// The active custom provider's id (the `[models]` default) when it names a provider table of
// the agent home (a `[model.<id>]` table with a non-blank base_url); nothing on the official
// route or when config.toml cannot be read. Blocks on file I/O.
[[nodiscard]] std::optional<std::string> custom_route_provider_id();

// Whether the trimmed id names a provider table of the agent home's config.toml.
[[nodiscard]] bool provider_exists(std::string_view id);

// Brings the application's agent home in line with the active model route before the agent
// tool starts. Official route (no `[models]` default naming a `[model.<id>]` table with a
// base_url): the signed-in auth.json of the agent tool's home is copied in. Custom route: the
// agent home's auth.json is removed, so only the provider's own key counts. Outside the shared
// mode it also pins `mcps = false` in the tables compat.claude and compat.cursor of
// config.toml. Never fails: problems are logged and the start goes on. Blocks on file I/O.
void apply_provider_route();

// Lets the agent handshake copy the signed-in auth.json into the agent home before it retries
// a refused authenticate (the agent tool may have signed in since the process started).
void install_agent_auth_resync();

} // namespace pelmor
