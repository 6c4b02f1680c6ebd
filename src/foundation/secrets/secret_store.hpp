#pragma once

#include "core/result.hpp"
#include "foundation/secrets/secrets_file.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The API keys live in secrets.json or, in keychain mode (the setting storeApiKeysInKeychain
// on and the OS credential store usable), in the credential store under the service
// "com.pelmor.gui". Every call blocks on files and the store: call from a worker.
inline constexpr std::string_view keychain_service = "com.pelmor.gui";
inline constexpr std::string_view official_key_entry = "official_api_key";
inline constexpr std::string_view relay_key_entry = "relay_api_key";
inline constexpr std::string_view keychain_probe_entry = "__pelmor_gui_keychain_probe__";

// The secrets with the keys filled in from wherever they live; cached for the process after
// the first call. In keychain mode plain-text keys found in secrets.json are moved into the
// credential store first. Never fails.
[[nodiscard]] SecretsFile load_secrets();

// Empties the cache, or replaces it with `secrets`. Every writer of secrets.json or of the two
// key entries calls one of them before it returns; a load that was under way meanwhile does
// not put its older record back.
void clear_secrets_cache();
void replace_secrets_cache(SecretsFile const& secrets);

// A key from the credential store; none when the entry is missing, empty or cannot be read
// (the last is logged).
[[nodiscard]] std::optional<std::string> keychain_get(std::string_view entry);

// Stores a key; fails with the credential store's text, or with
// "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars".
[[nodiscard]] Result<void> keychain_set(std::string_view entry, std::string_view value);

// Removes a key; a missing entry is success.
[[nodiscard]] Result<void> keychain_delete(std::string_view entry);

// Whether the credential store is usable, decided once per process by a probe that only
// reads (and removes a leftover probe entry). Each call to the store has a time-out, so a
// locked or absent store never blocks for long. Concurrent first callers wait for the one
// probe.
[[nodiscard]] bool keychain_available();

// Starts the probe on the blocking pool so that a later keychain_available() need not wait.
void start_keychain_probe();

// Moves both API keys into the credential store (true) or into secrets.json (false), as the
// settings command does when storeApiKeysInKeychain changes. Fails with
// "OS keychain is not available; keys stay in secrets.json", a credential store text or the
// file writer's text; secrets.json is then as before.
[[nodiscard]] Result<void> switch_secret_storage(bool to_keychain);

} // namespace pelmor
