#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The application's sign-in to the maker's account service (membership_session.json), the
// agent tool's credentials and configuration written from it, and the clearing on sign-out.
// Every function blocks on file I/O.
namespace pelmor {

struct MembershipSession {
    std::string session_token;
    std::string user_id;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> plan_id;
    std::optional<std::string> plan_title;
    std::string api_base_url;
    std::string client;
    std::string logged_in_at;
};

// One lock for the process around every read-change-write of the account files (the session,
// both auth.json files, the agent tool's configuration, the saved-accounts index and its
// snapshots), so that sign-in, refresh, switch, save and sign-out never interleave.
[[nodiscard]] std::recursive_mutex& account_files_mutex();

// Now as RFC 3339 in UTC written with +00:00, a fraction only when it is not zero.
[[nodiscard]] std::string account_time_now();

[[nodiscard]] std::filesystem::path membership_session_path();

// The stored session; nothing when the file is missing, unreadable or damaged (left in place).
// When the credential store keeps the application's secrets, the token lives there and the
// file's `sessionToken` is empty.
[[nodiscard]] std::optional<MembershipSession> load_membership_session();

// The session a reply of the service describes, with `token` as its bearer token.
[[nodiscard]] MembershipSession membership_session_from_reply(std::string token, nlohmann::json const& reply);

// Writes the session, both auth.json files (agent home, CLI home) with its membership entry,
// and the agent tool's configuration; each file replaced whole, owner-only.
[[nodiscard]] Result<void> save_membership_session(MembershipSession const& session);

// The membership members of the agent tool's configuration file (.pelmor.json): the profile,
// the active profile id and the account summary.
[[nodiscard]] Result<void> sync_cli_membership_config(MembershipSession const& session);

// Deletes the session (file and credential-store entry) and both auth.json files, and removes
// the membership members from both .pelmor.json files. Never fails.
void clear_membership_state();

} // namespace pelmor
