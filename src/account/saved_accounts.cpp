/*
 * Keeps copies of the signed-in credentials file, one folder per account, and puts a chosen one
 * back as the live sign-in. Saving copies the live auth.json into accounts/<id>/ and then lists it
 * in the index; switching copies the other way and then syncs the agent home. Functions that
 * change anything hold account_files_mutex() from loading the index to writing it, and call
 * save_saved_accounts_index, which locks it again, so the mutex must stay recursive. Ids read from
 * the index are not checked on loading, so is_account_id has to pass before an id becomes part of
 * a path.
 */
#include "account/saved_accounts.hpp"

#include "account/membership_session.hpp"
#include "core/new_id.hpp"
#include "core/strict_json.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/logging/warn_if_failed.hpp"
#include "platform/exclusive_file.hpp"
#include "platform/file_read.hpp"

#include <algorithm>

namespace pelmor {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

    constexpr char const* profiles_log_target = "pelmor_gui_lib::account_profiles";
    constexpr std::uint64_t index_file_cap = std::uint64_t { 8 } << 20;
    // A label longer than this is cut: the index is read whole by every account screen.
    constexpr std::size_t label_limit = 200;

    fs::path accounts_folder() { return app_home_dir() / "accounts"; }
    fs::path index_path() { return accounts_folder() / "index.json"; }

    // An absent value is written as null instead of leaving the key out; index_from_text reads
    // null and a missing key alike.
    ordered index_optional_text(std::optional<std::string> const& value)
    {
        return value ? ordered(*value) : ordered(nullptr);
    }

    // dump() throws on text that is not valid UTF-8, which is why labels are checked before they
    // get into an index.
    std::string index_text(AccountsIndex const& index)
    {
        ordered out;
        out["activeId"] = index_optional_text(index.active_id);
        auto profiles = ordered::array();
        for (auto const& profile : index.profiles)
            profiles.push_back(saved_account_to_json(profile));
        out["profiles"] = std::move(profiles);
        return out.dump(2);
    }

    // All or nothing: one malformed profile rejects the whole index rather than being dropped
    // silently. A missing `profiles` key is accepted as an empty list. Ids are taken as any text
    // here, without testing their form.
    std::optional<AccountsIndex> index_from_text(std::string_view text)
    {
        auto root = parse_json_unique_keys(text);
        if (!root || !root->is_object())
            return std::nullopt;
        AccountsIndex index;
        if (auto active = root->find("activeId"); active != root->end() && !active->is_null()) {
            if (!active->is_string())
                return std::nullopt;
            index.active_id = active->get<std::string>();
        }
        auto profiles = root->find("profiles");
        if (profiles == root->end())
            return index;
        if (!profiles->is_array())
            return std::nullopt;
        for (auto const& entry : *profiles) {
            if (!entry.is_object())
                return std::nullopt;
            auto text = [&](char const* name) -> std::optional<std::string> {
                auto found = entry.find(name);
                return found != entry.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
            };
            // Returns false only for a value of the wrong type. Missing and null both return true
            // and leave `into` empty, so email and displayName may be absent while id, label and
            // updatedAt may not.
            auto optional = [&](char const* name, std::optional<std::string>& into) {
                auto found = entry.find(name);
                if (found == entry.end() || found->is_null())
                    return true;
                if (!found->is_string())
                    return false;
                into = found->get<std::string>();
                return true;
            };
            SavedAccount account;
            auto id = text("id");
            auto label = text("label");
            auto updated = text("updatedAt");
            if (!id || !label || !updated || !optional("email", account.email)
                || !optional("displayName", account.display_name))
                return std::nullopt;
            account.id = std::move(*id);
            account.label = std::move(*label);
            account.updated_at = std::move(*updated);
            index.profiles.push_back(std::move(account));
        }
        return index;
    }

    // The credentials a snapshot copies: the agent vendor's own sign-in in ~/.dovu first, then
    // the agent home's copy.
    std::optional<fs::path> snapshot_source()
    {
        std::error_code error;
        // The error_code overload makes a candidate that cannot be examined count as absent, so
        // the search goes on to the next one instead of throwing.
        for (auto const& candidate : { user_home_dir() / ".dovu" / "auth.json", agent_home_auth_path() })
            if (fs::is_regular_file(candidate, error))
                return candidate;
        return std::nullopt;
    }

    // The snapshots' folder admits its owner only, whoever made it.
    Result<void> narrow_accounts_folder()
    {
        std::error_code error;
        // The error of this call is dropped on purpose: the result of ensure_private_folder
        // decides whether the function succeeds.
        fs::create_directories(app_home_dir(), error);
        return platform::ensure_private_folder(accounts_folder());
    }

    // Reads the whole source, with a cap of 4 MiB, before the target is touched, so an unreadable
    // source leaves the target as it was.
    Result<void> copy_credentials(fs::path const& source, fs::path const& target)
    {
        auto bytes = platform::read_regular_file(source, std::uint64_t { 4 } << 20);
        if (!bytes)
            return fail(Errc::io, bytes.error().text);
        auto written = write_private_file_atomically(target, *bytes);
        if (!written) {
            // The writer's text names the path; the system's text alone is what callers show.
            auto const& message = written.error().message;
            // Turns "write /home/x/auth.json: disk full" into "disk full", so that
            // switch_account_profile can put its own "write ~/.pelmor/auth.json: " in front
            // without naming the path twice. A message with another beginning passes unchanged.
            auto const prefix = "write " + target.string() + ": ";
            return fail(Errc::io, message.starts_with(prefix) ? message.substr(prefix.size()) : message);
        }
        return {};
    }

    // An id as error texts show it: one of reasonable length in plain text, else a marker, so
    // that outside input never puts control characters or megabytes into a message.
    std::string shown_account_id(std::string_view id)
    {
        // The limit is 64 bytes, not characters. The cast matters where char is signed: bytes of
        // non-ASCII characters would be negative there and be taken for control characters.
        bool const plain = is_valid_utf8(id) && id.size() <= 64
            && std::ranges::none_of(id, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
        return plain ? std::string(id) : std::string("<invalid id>");
    }

    std::string default_label(AuthStatus const& status)
    {
        if (status.email)
            return *status.email;
        if (status.display_name)
            return *status.display_name;
        return "Pelmor account";
    }

    // A label of nothing but white space counts as not given, so saving falls back to the kept or
    // default label. rename_saved_account treats the same input as an error.
    std::optional<std::string> given_label(std::optional<std::string_view> label)
    {
        if (!label)
            return std::nullopt;
        auto trimmed = std::string(trim_unicode_space(*label));
        if (trimmed.empty())
            return std::nullopt;
        return trimmed;
    }

    // Refuses a bad label instead of repairing it. UTF-8 is checked first because the length is
    // then counted in characters: 200 two-byte letters pass although they take 400 bytes.
    Result<std::string> checked_label(std::string text)
    {
        if (!is_valid_utf8(text))
            return fail(Errc::invalid_argument, "label is not valid UTF-8");
        if (text.find('\0') != std::string::npos)
            return fail(Errc::invalid_argument, "label contains a NUL character");
        if (char_count(text) > label_limit)
            return fail(Errc::invalid_argument, "label is too long (at most 200 characters)");
        return text;
    }

} // namespace

// Serves both the index file and the list given to callers. The key names must match those
// index_from_text looks up, or a saved index would no longer load.
ordered saved_account_to_json(SavedAccount const& account)
{
    ordered out;
    out["id"] = account.id;
    out["email"] = index_optional_text(account.email);
    out["displayName"] = index_optional_text(account.display_name);
    out["label"] = account.label;
    out["updatedAt"] = account.updated_at;
    return out;
}

ordered accounts_list_json(AccountsIndex const& index)
{
    ordered out;
    auto profiles = ordered::array();
    for (auto const& profile : index.profiles)
        profiles.push_back(saved_account_to_json(profile));
    out["profiles"] = std::move(profiles);
    out["activeId"] = index_optional_text(index.active_id);
    return out;
}

// Checks the shape only: 36 characters, hyphens at 8, 13, 18 and 23, lower-case hex elsewhere. The
// version digit is not looked at, so "123e4567-e89b-12d3-a456-426614174000" passes, while the same
// id in capitals fails and an account has just one spelling.
bool is_account_id(std::string_view id)
{
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char const c = id[i];
        bool const hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Builds the path without looking at the disk, so a result does not mean that the snapshot exists.
// Callers that dereference it directly have tested the id or just generated it.
std::optional<fs::path> account_snapshot_auth_path(std::string_view id)
{
    if (!is_account_id(id))
        return std::nullopt;
    return accounts_folder() / std::string(id) / "auth.json";
}

// Takes no lock itself. A caller that goes on to change and save the index must already hold
// account_files_mutex(), or a change made in between would be lost.
AccountsIndex load_saved_accounts_index()
{
    auto bytes = platform::read_regular_file(index_path(), index_file_cap);
    if (!bytes || !is_valid_utf8(*bytes))
        return {};
    return index_from_text(*bytes).value_or(AccountsIndex {});
}

// Callers here already hold the lock; taking it again also covers a direct call. The folder is
// made private before the index is written into it.
Result<void> save_saved_accounts_index(AccountsIndex const& index)
{
    std::lock_guard hold(account_files_mutex());
    PELMOR_TRY(narrow_accounts_folder());
    auto written = write_private_file_atomically(index_path(), index_text(index));
    if (!written)
        return std::unexpected(written.error());
    return {};
}

Result<SavedAccount> save_current_account_snapshot(std::optional<std::string_view> label_argument)
{
    // The label is checked before the lock is taken and before any file is written, so a refused
    // label changes nothing.
    std::optional<std::string> label;
    if (auto given = given_label(label_argument))
        label = PELMOR_TRY(checked_label(std::move(*given)));
    std::lock_guard hold(account_files_mutex());
    auto source = snapshot_source();
    if (!source)
        return fail(Errc::not_found, "No auth.json found. Sign in first.");
    auto const status = read_cli_auth_json();
    if (!status.signed_in)
        return fail(Errc::failed, "Not signed in — log in first, then save the account.");
    PELMOR_TRY(narrow_accounts_folder());
    auto index = load_saved_accounts_index();
    auto const now = account_time_now();
    auto log = logging::logger(profiles_log_target);
    // An account is recognised by its email, compared exactly, and its first matching entry is
    // refreshed in place, which keeps repeated sign-ins from piling up entries. A sign-in without
    // an email always gets a new entry. Entries whose id has the wrong form are passed over, since
    // the path dereferenced below would be empty for them.
    if (status.email)
        for (auto& profile : index.profiles) {
            if (!profile.email || *profile.email != *status.email || !is_account_id(profile.id))
                continue;
            PELMOR_TRY(copy_credentials(*source, *account_snapshot_auth_path(profile.id)));
            profile.email = status.email;
            profile.display_name = status.display_name;
            // A given label replaces the old one; without one, a label chosen earlier is kept, and
            // only an empty one gets the default. The save after a sign-in gives none and so never
            // undoes a rename.
            if (label)
                profile.label = *label;
            else if (profile.label.empty())
                profile.label = default_label(status);
            profile.updated_at = now;
            index.active_id = profile.id;
            PELMOR_TRY(save_saved_accounts_index(index));
            log->info("account_profiles: updated snapshot id={}", profile.id);
            return profile;
        }
    SavedAccount profile;
    profile.id = PELMOR_TRY(new_uuid_v4());
    // The credentials are copied before the entry is added, so a failed copy never leaves the
    // index listing an account without its snapshot.
    PELMOR_TRY(copy_credentials(*source, *account_snapshot_auth_path(profile.id)));
    profile.email = status.email;
    profile.display_name = status.display_name;
    profile.label = label ? *label : default_label(status);
    profile.updated_at = now;
    index.profiles.push_back(profile);
    index.active_id = profile.id;
    PELMOR_TRY(save_saved_accounts_index(index));
    log->info("account_profiles: saved new snapshot id={}", profile.id);
    return profile;
}

// Drops the error after logging it, so a failed snapshot does not turn a successful sign-in into a
// failed one.
void auto_snapshot_after_login()
{
    auto saved = save_current_account_snapshot(std::nullopt);
    auto log = logging::logger(profiles_log_target);
    if (saved)
        log->info("account_profiles: auto-snapshot after login id={}", saved->id);
    else
        log->warn("account_profiles: auto-snapshot skipped: {}", saved.error().message);
}

// The snapshot file decides whether an account can be switched to; the index is not consulted for
// that. Only the copy into the CLI home and the final check can fail the switch once the snapshot
// is found, while trouble with the agent home or the index is just logged.
Result<AuthStatus> switch_account_profile(std::string_view raw_id)
{
    auto const id = std::string(trim_unicode_space(raw_id));
    if (id.empty())
        return fail(Errc::invalid_argument, "empty account id");
    std::lock_guard hold(account_files_mutex());
    auto snapshot = account_snapshot_auth_path(id);
    std::error_code error;
    auto const shown = shown_account_id(id);
    if (!snapshot || !fs::is_regular_file(*snapshot, error))
        return fail(Errc::not_found, "account snapshot not found: " + shown);
    auto const target = cli_home_dir() / "auth.json";
    if (auto copied = copy_credentials(*snapshot, target); !copied)
        return fail(Errc::io, "write ~/.pelmor/auth.json: " + copied.error().message);
    if (auto synced = sync_auth_to_agent_home(); !synced)
        logging::logger(profiles_log_target)->warn("account_profiles: agent-home sync after switch: {}", synced.error().message);
    auto index = load_saved_accounts_index();
    index.active_id = id;
    logging::warn_if_failed(save_saved_accounts_index(index), profiles_log_target, "index write after switch");
    // Reads the credentials back to learn whether the copied file really holds a sign-in. By this
    // point the live file has been replaced and the index already names this account as active.
    auto status = read_cli_auth_json();
    if (!status.signed_in)
        return fail(Errc::failed, "Switched auth file but profile still unsigned-in. Snapshot may be corrupt.");
    logging::logger(profiles_log_target)->info("account_profiles: switched to id={}", id);
    return status;
}

Result<void> remove_saved_account(std::string_view raw_id)
{
    auto const id = std::string(trim_unicode_space(raw_id));
    std::lock_guard hold(account_files_mutex());
    auto index = load_saved_accounts_index();
    auto const before = index.profiles.size();
    // Removes every entry with this id, duplicates included. The unchanged size is what tells that
    // none matched.
    std::erase_if(index.profiles, [&](SavedAccount const& profile) { return profile.id == id; });
    auto const shown = shown_account_id(id);
    if (index.profiles.size() == before)
        return fail(Errc::not_found, "account not found: " + shown);
    // The first remaining profile becomes active: with A, B and C listed, removing an active B
    // makes A active. Only the index mark moves; the live auth.json is left alone, and no switch
    // takes place.
    if (index.active_id == id)
        index.active_id = index.profiles.empty() ? std::nullopt : std::optional(index.profiles.front().id);
    // The index is written before the folder is deleted. If deletion then fails, an unlisted
    // folder stays behind, rather than a listed account whose credentials are gone.
    PELMOR_TRY(save_saved_accounts_index(index));
    // An entry with an ill-formed id can still be taken off the list, but no path is built from
    // it: an id of ".." would otherwise name the application home itself.
    if (is_account_id(id)) {
        auto const folder = accounts_folder() / id;
        std::error_code error;
        // symlink_status does not follow links, so a link in the folder's place is not a directory
        // here and neither it nor its target is deleted. Errors are ignored because the account is
        // already off the list.
        if (fs::is_directory(fs::symlink_status(folder, error)))
            fs::remove_all(folder, error);
    }
    return {};
}

// Changes only the label and the time in the index; the snapshot stays untouched. Unlike switching
// and removing, it compares the id as given, without trimming it.
Result<SavedAccount> rename_saved_account(std::string_view id, std::string_view raw_label)
{
    auto trimmed = std::string(trim_unicode_space(raw_label));
    if (trimmed.empty())
        return fail(Errc::invalid_argument, "label empty");
    auto label = PELMOR_TRY(checked_label(std::move(trimmed)));
    std::lock_guard hold(account_files_mutex());
    auto index = load_saved_accounts_index();
    for (auto& profile : index.profiles) {
        if (profile.id != id)
            continue;
        profile.label = label;
        profile.updated_at = account_time_now();
        PELMOR_TRY(save_saved_accounts_index(index));
        return profile;
    }
    auto const shown = shown_account_id(id);
    return fail(Errc::not_found, "account not found: " + shown);
}

} // namespace pelmor
