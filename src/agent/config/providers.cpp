/*
 * Settles which credentials the agent tool finds in its own home before it starts. The route is
 * read from the configuration again on each call: a custom provider clears the copied auth.json,
 * and otherwise the signed-in one is synced in. The handshake hook reuses that same sync.
 */
#include "agent/config/providers.hpp"

#include "agent/acp/requests.hpp"
#include "agent/config/cli_auth.hpp"
#include "agent/config/config_writer.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "core/result.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/logging/logging.hpp"
#include "platform/env.hpp"
#include "core/atomic_writer.hpp"
#include "foundation/settings/settings.hpp"

#include "agent/config/provider_config.hpp"

#include <algorithm>

#include <optional>
#include <string>

namespace pelmor {

namespace fs = std::filesystem;

fs::path agent_home_config_path()
{
    return app_home_dir() / "agent-home" / "config.toml";
}

std::optional<std::string> custom_route_provider_id()
{
    auto config = load_provider_config();
    if (!config || config->active_source != "custom" || !config->active_provider_id
        || trim_unicode_space(*config->active_provider_id).empty())
        return std::nullopt;
    // Trimming above only tests for blankness; the id goes back exactly as stored.
    return config->active_provider_id;
}

bool provider_exists(std::string_view id)
{
    // Only the argument is trimmed, so " foo " matches a table id "foo", compared
    // case-sensitively.
    auto const trimmed = std::string(trim_unicode_space(id));
    if (trimmed.empty())
        return false;
    auto config = provider_config_from_text(read_to_string_or_empty(agent_home_config_path()));
    return std::ranges::any_of(config.providers, [&](auto const& entry) { return entry.id == trimmed; });
}

static Result<void> pin_compat_switches()
{
    // Both tables go into a single call, so one result covers the pair.
    ConfigKeyEdit const edits[] = {
        { "compat.claude", "mcps", "false" },
        { "compat.cursor", "mcps", "false" },
    };
    PELMOR_TRY(set_config_keys(agent_home_config_path(), edits));
    return {};
}

void apply_provider_route()
{
    // A configuration that fails to load also yields no id and so takes the sync branch.
    if (auto provider = custom_route_provider_id()) {
        clear_agent_home_auth();
        logging::logger("providers")->info("custom route `{}`: cleared agent-home auth.json (api_key only)", *provider);
    } else if (auto synced = sync_auth_to_agent_home(); !synced) {
        logging::logger("providers")->warn("official route: auth sync failed: {}", synced.error().message);
    }
    // Shared mode skips only the pin; the auth step above has already run.
    if (is_shared_data_mode(load_app_settings().session_data_mode))
        return;
    if (auto pinned = pin_compat_switches(); !pinned)
        logging::logger("providers")->warn("compat.claude/cursor mcps=false pin failed: {}", pinned.error().message);
}

void install_agent_auth_resync()
{
    // Nothing is copied at install time; a sync error is returned to whoever invokes the callback.
    acp::set_auth_resync([]() -> Result<void> { return sync_auth_to_agent_home(); });
}

} // namespace pelmor
