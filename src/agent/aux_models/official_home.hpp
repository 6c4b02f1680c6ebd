#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace pelmor {

// The official side-jobs' own agent home, `agent-home-official` in the application home: a
// copy of the agent vendor's sign-in file and a config.toml that runs the official model, so
// side-jobs work whatever route the user's chats take. Both files are owner-only and replaced
// atomically; preparations take turns (one at a time in this process). Everything here blocks
// on file I/O.

[[nodiscard]] std::filesystem::path official_aux_home_dir();
[[nodiscard]] std::filesystem::path official_aux_config_path();

// Creates the folder, refreshes the auth.json copy (when the vendor's file is newer or of
// another size) and rewrites config.toml. Errors "official aux home: <e>",
// "copy auth.json: <e>", "write official aux config: <e>".
[[nodiscard]] Result<std::filesystem::path> ensure_official_aux_home();

// The agent tool's sign-in file exists (auth.json of its home).
[[nodiscard]] bool cli_home_auth_exists();
// Any official credentials: the tool's sign-in, or an official key in the secrets file (or
// the credential store, as the file records it). Never fails.
[[nodiscard]] bool official_aux_credentials_available();

// One bearer credential for the vendor's model service (the official key, the sign-in file's
// key or access token, YRVA_API_KEY, DOVU_API_KEY), or "No Yrva credentials found. …".
[[nodiscard]] Result<std::string> agent_credentials();

} // namespace pelmor
