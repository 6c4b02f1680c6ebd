#pragma once

#include "core/result.hpp"
#include "foundation/secrets/secrets_file.hpp"

namespace pelmor {

// Stores the whole secrets record, the one way the API keys are written. In keychain mode
// (storeApiKeysInKeychain on and the credential store usable) each non-empty key goes to
// the credential store, a flagged key that is now empty is deleted there, and secrets.json
// (owner-only) keeps only the base URL, the default model and the two flags. Otherwise the
// keys are written to secrets.json in clear, flagged keys missing from the record being read
// back from the credential store first and the entries then removed. The secrets cache is
// emptied first and holds the saved record, keys in clear, after success. Fails with the
// credential store's or the file writer's text; never puts a key into a text.
[[nodiscard]] Result<void> save_api_key_secret(SecretsFile const& secrets);

} // namespace pelmor
