#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The agent tool's credentials file auth.json: the sign-in status read from it, the bearer
// token it holds, and the copy the application keeps in its agent home for the agent
// processes it starts there. Every function blocks on file I/O.
namespace pelmor {

// The sign-in status derived from one auth.json entry. The empty record (all flags false, no
// texts) stands for no readable credentials.
struct AuthStatus {
    bool signed_in = false;
    std::optional<std::string> auth_mode;
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    std::optional<std::string> user_id;
    std::optional<std::string> team_id;
    std::optional<std::string> principal_type;
    std::optional<std::string> expires_at;
    bool expired = false;
    bool has_refresh = false;
    std::optional<std::string> oidc_issuer;
};

// All eleven keys, in order; an absent text is null.
[[nodiscard]] nlohmann::ordered_json auth_status_to_json(AuthStatus const& status);

// The entry an auth.json root stands for: the first member (ascending byte order of names)
// that is an object holding a non-empty `key`, `access_token` or `refresh_token`; else the
// first member whatever it is; nothing for an empty or non-object root.
[[nodiscard]] std::optional<nlohmann::json> read_auth_tokens(nlohmann::json const& root);

// The status of one file; nothing when it does not exist, cannot be read as UTF-8 text or is
// not JSON (the last two are logged without the file's content).
[[nodiscard]] std::optional<AuthStatus> parse_auth_file(std::filesystem::path const& path);

// The credentials the agent tool uses: the resolved path and the CLI home's file, the better
// signed-in record of the two; the empty record when neither yields one.
[[nodiscard]] AuthStatus read_cli_auth_json();

// The bearer token of a credentials file (the chosen entry's `key`, else its `access_token`),
// when it is a non-empty text. Never fails and logs nothing.
[[nodiscard]] std::optional<std::string> auth_json_token(std::filesystem::path const& path);

// auth.json in the agent home of the application home, whatever the session-data mode.
[[nodiscard]] std::filesystem::path agent_home_auth_path();

// Replaces `path` whole with `bytes`: a new owner-only file beside it, flushed and renamed over
// the old one, so a reader or a crash sees the old or the new content, never a part. No lock
// file is left. Missing parent folders are created (owner-only). Fails with the parent's
// creation error as it is, or "write <path>: <error>".
[[nodiscard]] Result<void> write_private_file_atomically(std::filesystem::path const& path, std::string_view bytes);

// Copies a credentials file to `destination` (owner-only, replaced whole); nothing is written
// when the destination already holds the same bytes.
[[nodiscard]] Result<void> copy_auth_to_agent_home(
    std::filesystem::path const& source, std::filesystem::path const& destination);

// Copies the agent tool's credentials (the CLI home's auth.json, else the resolved path's) into
// the agent home; nothing to do when neither exists. Called before an agent process starts on
// the official route, after every sign-in and account switch, and by the agent handshake
// before it retries a refused authenticate.
[[nodiscard]] Result<void> sync_auth_to_agent_home();

// Removes the agent home's copy; never fails.
void clear_agent_home_auth();

} // namespace pelmor
