#pragma once

#include "foundation/settings/settings.hpp"

#include <functional>

namespace pelmor {

// What the workflows migration of load_app_settings changes beyond the settings file:
// switching the workflows on in the agent's own config, a module above this one. Start-up
// installs it before the first load (install_settings_migrations in app/startup.hpp); without
// it that migration changes the settings alone. Runs under the settings lock with the
// migrated record.
void set_workflows_migration_hook(std::function<void(AppSettings const&)> hook);

} // namespace pelmor
