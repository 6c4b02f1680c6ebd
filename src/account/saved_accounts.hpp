#pragma once

#include "agent/config/cli_auth.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Saved account profiles: byte copies of the signed-in auth.json kept under accounts/<id>/ of
// the application home, listed in accounts/index.json with the active one. Every function
// blocks on file I/O and holds the account files' lock while it reads, changes and writes.
namespace pelmor {

struct SavedAccount {
    std::string id;
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    std::string label;
    std::string updated_at;
};

struct AccountsIndex {
    std::optional<std::string> active_id;
    std::vector<SavedAccount> profiles;
};

[[nodiscard]] nlohmann::ordered_json saved_account_to_json(SavedAccount const& account);
// {"profiles": [...], "activeId": …}
[[nodiscard]] nlohmann::ordered_json accounts_list_json(AccountsIndex const& index);

// Only a canonical lower-case version-4 style UUID (36 characters, hex and hyphens) names a
// snapshot folder; anything else ("..", separators, NUL, other texts) never reaches a path.
[[nodiscard]] bool is_account_id(std::string_view id);
// accounts/<id>/auth.json of the application home; nothing for an id that is not one.
[[nodiscard]] std::optional<std::filesystem::path> account_snapshot_auth_path(std::string_view id);

// The index; the empty index for a missing or damaged file. Never fails.
[[nodiscard]] AccountsIndex load_saved_accounts_index();
[[nodiscard]] Result<void> save_saved_accounts_index(AccountsIndex const& index);

[[nodiscard]] Result<SavedAccount> save_current_account_snapshot(std::optional<std::string_view> label);
// The save after a sign-in; its outcome is only logged.
void auto_snapshot_after_login();
[[nodiscard]] Result<AuthStatus> switch_account_profile(std::string_view id);
[[nodiscard]] Result<void> remove_saved_account(std::string_view id);
[[nodiscard]] Result<SavedAccount> rename_saved_account(std::string_view id, std::string_view label);

} // namespace pelmor
