#pragma once

namespace pelmor::detail {

// Called by load_secrets after it has read secrets.json and before it caches the result.
// Tests use it to let a writer run in between; null (the default) does nothing.
using SecretsLoadHook = void (*)();
void set_secrets_load_hook(SecretsLoadHook hook);

} // namespace pelmor::detail
