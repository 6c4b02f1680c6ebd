#pragma once

#include "platform/process.hpp"

namespace pelmor {

// Gives a child HOME when the application's own HOME is unset or empty: the user's home
// (user_home_dir), unless that is only ".". Changes nothing else.
void command_set_home_env(platform::SpawnRequest& request);

} // namespace pelmor
