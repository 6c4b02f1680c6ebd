/*
 * Keeps the signed-in membership on disk, in the credential store and in the command line tool's
 * configuration. A session built from a service reply is saved to the session file, then to two
 * auth.json files, then synced into one config file; clearing goes through the session file, the
 * token entry, the auth files and the .pelmor.json configs. Saving, syncing and clearing hold one
 * shared mutex, which loading does not take. An empty token in the session file means that the
 * real one is in the credential store.
 */
#include "account/membership_session.hpp"

#include "account/membership_service.hpp"
#include "agent/config/cli_auth.hpp"
#include "core/strict_json.hpp"
#include "core/timestamp.hpp"
#include "core/utf8.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/secrets/secret_store.hpp"
#include "foundation/settings/settings.hpp"
#include "platform/file_read.hpp"

#include <chrono>

namespace pelmor {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

    // Saving, loading and clearing must agree on this name; after a change, tokens stored under
    // the old one are no longer found.
    constexpr std::string_view session_token_entry = "membership_session_token";
    constexpr std::uint64_t session_file_cap = std::uint64_t { 1 } << 20;
    constexpr char const* membership_log_target = "pelmor_gui_lib::membership";
    // Marks the profile this application owns in the config files. Syncing and clearing find it by
    // this id alone, so a changed id would leave earlier entries behind.
    constexpr char const* cloud_profile_id = "pelmor-cloud";

    // Both arms of the conditional must have one type, hence the explicit null.
    // `plain_optional_text` does the same for the other JSON type.
    nlohmann::ordered_json session_optional_text(std::optional<std::string> const& value)
    {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    }

    json plain_optional_text(std::optional<std::string> const& value)
    {
        return value ? json(*value) : json(nullptr);
    }

    // The application keeps its own secrets in the credential store when the settings say so
    // and the store answers.
    bool session_token_in_keychain()
    {
        // The setting is tested first, so the store is not probed when the setting is off.
        return load_app_settings().store_api_keys_in_keychain && keychain_available();
    }

    std::optional<std::string> session_text_member(json const& object, char const* name)
    {
        if (!object.is_object())
            return std::nullopt;
        auto found = object.find(name);
        if (found == object.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    }

    // `name`'s value when the object has that member (a non-text value gives nothing), else the
    // fallback member's text.
    std::optional<std::string> member_or(json const& object, char const* name, char const* fallback)
    {
        // Presence decides, not usefulness: {"name": null, "displayName": "X"} gives nothing, and
        // only an object without "name" reaches "X".
        if (object.is_object() && object.contains(name))
            return session_text_member(object, name);
        return session_text_member(object, fallback);
    }

    // Finds a part at the top level or one step down under "account", so {"user": …} and
    // {"account": {"user": …}} read alike. The top level wins even when its value is null. A part
    // found nowhere is null, which the text helpers treat as an object without members.
    json reply_part(json const& reply, char const* name)
    {
        if (!reply.is_object())
            return nullptr;
        if (reply.contains(name))
            return reply[name];
        if (auto account = reply.find("account"); account != reply.end() && account->is_object() && account->contains(name))
            return (*account)[name];
        return nullptr;
    }

    // The token is passed apart from the session, so the file can hold an empty one while the
    // session keeps the real one. `load_membership_session` reads these same keys.
    std::string session_file_text(MembershipSession const& session, std::string const& stored_token)
    {
        nlohmann::ordered_json out;
        out["sessionToken"] = stored_token;
        out["userId"] = session.user_id;
        out["email"] = session_optional_text(session.email);
        out["name"] = session_optional_text(session.name);
        out["planId"] = session_optional_text(session.plan_id);
        out["planTitle"] = session_optional_text(session.plan_title);
        out["apiBaseUrl"] = session.api_base_url;
        out["client"] = session.client;
        out["loggedInAt"] = session.logged_in_at;
        return out.dump(2);
    }

    // Builds an object with a single entry, whose key is the API base, "::" and the client name.
    // That base is the one in force now, while "api_base_url" comes from the session, so the two
    // can differ when the environment moves the base. The token appears twice, as "access_token"
    // and "key", and the one known name fills both "display_name" and "first_name".
    std::string membership_auth_text(MembershipSession const& session)
    {
        auto const base = membership_api_base();
        json entry;
        entry["access_token"] = session.session_token;
        entry["api_base_url"] = session.api_base_url;
        entry["auth_mode"] = "membership";
        entry["client"] = session.client;
        entry["display_name"] = plain_optional_text(session.name);
        entry["email"] = plain_optional_text(session.email);
        entry["first_name"] = plain_optional_text(session.name);
        entry["key"] = session.session_token;
        entry["last_name"] = "";
        entry["logged_in_at"] = session.logged_in_at;
        entry["oidc_issuer"] = base;
        entry["plan_id"] = plain_optional_text(session.plan_id);
        entry["plan_title"] = plain_optional_text(session.plan_title);
        entry["principal_type"] = "user";
        entry["user_id"] = session.user_id;
        json root;
        root[base + "::" + std::string(membership_client_name)] = std::move(entry);
        return root.dump(2);
    }

    // The overload with an error code does not throw: a path that is missing or cannot be examined
    // is simply no file.
    bool is_file(fs::path const& path)
    {
        std::error_code error;
        return fs::is_regular_file(path, error);
    }

    // Removes regular files only, so a directory at that path stays; a failed removal is dropped.
    void remove_file_quietly(fs::path const& path)
    {
        std::error_code error;
        if (is_file(path))
            fs::remove(path, error);
    }

    // The file's JSON when it reads as UTF-8 text and parses; the reason otherwise.
    Result<json> read_json_document(fs::path const& path)
    {
        auto bytes = platform::read_regular_file(path, std::uint64_t { 16 } << 20);
        if (!bytes)
            return fail(Errc::io, bytes.error().text);
        if (!is_valid_utf8(*bytes))
            return fail(Errc::failed, "stream did not contain valid UTF-8");
        // Parsed without exceptions, so bad text becomes an error that the callers meet before
        // they write anything.
        auto value = json::parse(*bytes, nullptr, false);
        if (value.is_discarded())
            return fail(Errc::failed, path.string() + " is not valid JSON; left unchanged");
        return value;
    }

    // Builds a new array of what stays, in the old order. Entries that are no objects or have no
    // "id" are kept, so [{"id":"a"}, {"id":"pelmor-cloud"}, 5] becomes [{"id":"a"}, 5]. A value
    // that is no array is left as it is.
    void drop_cloud_profiles(json& profiles)
    {
        if (!profiles.is_array())
            return;
        json kept = json::array();
        for (auto& element : profiles)
            if (!(element.is_object() && element.contains("id") && element["id"] == cloud_profile_id))
                kept.push_back(std::move(element));
        profiles = std::move(kept);
    }

} // namespace

// Recursive because `save_membership_session` calls `sync_cli_membership_config` while holding it,
// and that function locks it again; a plain mutex would not allow this. The local static is
// created on first use, which C++ makes thread-safe.
std::recursive_mutex& account_files_mutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Writes UTC as an offset instead of the letter: a time ending in 12:00:00Z comes out ending in
// 12:00:00+00:00.
std::string account_time_now()
{
    auto text = format_timestamp(now_utc());
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

fs::path membership_session_path()
{
    return app_home_dir() / "membership_session.json";
}

// An unreadable file, a broken rule and a missing token all give nothing, so a caller cannot tell
// them from being signed out.
std::optional<MembershipSession> load_membership_session()
{
    auto bytes = platform::read_regular_file(membership_session_path(), session_file_cap);
    if (!bytes || !is_valid_utf8(*bytes))
        return std::nullopt;
    auto root = parse_json_unique_keys(*bytes);
    if (!root || !root->is_object())
        return std::nullopt;
    MembershipSession session;
    // The empty text passes, which matters for "sessionToken", where it has a meaning of its own
    // below.
    auto required = [&](char const* name, std::string& into) {
        auto found = root->find(name);
        if (found == root->end() || !found->is_string())
            return false;
        into = found->get<std::string>();
        return true;
    };
    // The result tells whether the rule was kept, not whether a value was found: absent and null
    // return true and leave `into` unset.
    auto optional = [&](char const* name, std::optional<std::string>& into) {
        auto found = root->find(name);
        if (found == root->end() || found->is_null())
            return true;
        if (!found->is_string())
            return false;
        into = found->get<std::string>();
        return true;
    };
    if (!required("sessionToken", session.session_token) || !required("userId", session.user_id)
        || !required("apiBaseUrl", session.api_base_url) || !required("client", session.client)
        || !required("loggedInAt", session.logged_in_at) || !optional("email", session.email)
        || !optional("name", session.name) || !optional("planId", session.plan_id)
        || !optional("planTitle", session.plan_title))
        return std::nullopt;
    if (session.session_token.empty()) {
        // The token lives in the credential store.
        auto stored = keychain_available() ? keychain_get(session_token_entry) : std::nullopt;
        // Without the token the session is of no use, so it is dropped even though the rest of the
        // file was good.
        if (!stored)
            return std::nullopt;
        session.session_token = std::move(*stored);
    }
    return session;
}

// Chooses each field from the places a reply may carry it. The user id is the user's "id", else
// the top-level "userId", else "unknown"; only text counts, so a numeric id of 42 moves on to the
// next choice.
MembershipSession membership_session_from_reply(std::string token, json const& reply)
{
    auto const user = reply_part(reply, "user");
    auto const plan = reply_part(reply, "plan");
    MembershipSession session;
    session.session_token = std::move(token);
    if (auto id = session_text_member(user, "id"))
        session.user_id = *id;
    else if (auto top = session_text_member(reply, "userId"))
        session.user_id = *top;
    else
        session.user_id = "unknown";
    session.email = session_text_member(user, "email");
    session.name = member_or(user, "name", "displayName");
    // A plan with an "id" settles the matter even when that id is not text; the user's "planId" is
    // read only when the plan has no such member.
    if (plan.is_object() && plan.contains("id"))
        session.plan_id = session_text_member(plan, "id");
    else
        session.plan_id = session_text_member(user, "planId");
    session.plan_title = member_or(plan, "title", "name");
    // The built-in address even when the environment sends requests elsewhere.
    session.api_base_url = builtin_membership_api_url();
    session.client = std::string(membership_client_name);
    // The moment this object is built, so a session made by `membership_auth_me` carries the time
    // of that reply.
    session.logged_in_at = account_time_now();
    return session;
}

// Steps run in a fixed order, and a failed write of the session file or an auth file returns at
// once, with what was written before it left in place. A failed config sync is only logged.
Result<void> save_membership_session(MembershipSession const& session)
{
    std::lock_guard hold(account_files_mutex());
    (void)ensure_app_dirs();
    std::string stored_token = session.session_token;
    if (session_token_in_keychain()) {
        // The token leaves the file's text only after the store has accepted it. If the store
        // refuses, it stays in the file and the sign-in can still be loaded.
        if (keychain_set(session_token_entry, session.session_token))
            stored_token.clear();
    } else if (keychain_available()) {
        // Here the store answers but the setting is off, so an entry from an earlier save is
        // removed. The token then goes into the file, and a failed removal does not stop the save.
        if (auto removed = keychain_delete(session_token_entry); !removed)
            logging::logger(membership_log_target)->warn("membership: old token entry stays in the credential store");
    }
    PELMOR_TRY(write_private_file_atomically(membership_session_path(), session_file_text(session, stored_token)));
    // Built once, so both auth files hold the same text. It carries the full token even when the
    // session file holds an empty one.
    auto const auth = membership_auth_text(session);
    PELMOR_TRY(write_private_file_atomically(agent_home_auth_path(), auth));
    PELMOR_TRY(write_private_file_atomically(cli_home_dir() / "auth.json", auth));
    if (auto synced = sync_cli_membership_config(session); !synced)
        logging::logger(membership_log_target)->debug("membership: CLI config not synced: {}", synced.error().message);
    logging::logger(membership_log_target)
        ->info("membership: wrote auth.json (agent-home + ~/.pelmor) user_id={}", session.user_id);
    return {};
}

// Changes one config file in place and keeps members it does not own. It takes the mutex itself
// because it can also be called outside a save.
Result<void> sync_cli_membership_config(MembershipSession const& session)
{
    std::lock_guard hold(account_files_mutex());
    auto const cli_home = cli_home_dir();
    fs::path const candidates[] = { cli_home / ".pelmor.json", user_home_dir() / ".pelmor.json", cli_home / "settings.json" };
    fs::path chosen = candidates[0];
    // The first existing file wins; when there is none, the first candidate is created. With only
    // settings.json present, that file is changed.
    for (auto const& candidate : candidates)
        if (is_file(candidate)) {
            chosen = candidate;
            break;
        }
    json document = json::object();
    if (is_file(chosen)) {
        // An existing file that cannot be read or parsed ends the sync here, before the write, so
        // its content is not replaced by a nearly empty document.
        document = PELMOR_TRY(read_json_document(chosen));
        if (!document.is_object())
            return fail(Errc::failed, chosen.string() + " does not hold a JSON object; left unchanged");
    }
    // Indexing a missing key inserts null, so a missing list and a null one both become a new
    // array. A value of another type is left alone and gets no profile.
    auto& profiles = document["pelmorProviderProfiles"];
    if (profiles.is_null())
        profiles = json::array();
    if (profiles.is_array()) {
        // The old entry goes before the new one is appended, so repeated syncs leave a single
        // cloud profile, at the end of the list.
        drop_cloud_profiles(profiles);
        auto const updated = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        profiles.push_back(json {
            { "apiDialectMode", "openai_responses" },
            { "authType", "auth_token" },
            { "baseUrl", builtin_membership_api_url() },
            { "credential", session.session_token },
            { "id", cloud_profile_id },
            { "modelMode", "openai_native" },
            { "name", "Pelmor Cloud" },
            { "provenance", json { { "kind", "pelmor_gui" } } },
            { "providerId", "custom" },
            { "updatedAt", updated },
        });
    }
    // Replaces whichever profile was active; the earlier choice is not kept.
    document["pelmorActiveProviderProfileId"] = cloud_profile_id;
    // Assigned as a whole, so nothing of an earlier account's record remains.
    document["pelmorMembership"] = json {
        { "apiBaseUrl", session.api_base_url },
        { "client", session.client },
        { "email", plain_optional_text(session.email) },
        { "loggedInAt", session.logged_in_at },
        { "name", plain_optional_text(session.name) },
        { "planId", plain_optional_text(session.plan_id) },
        { "userId", session.user_id },
    };
    // The whole document is written anew with two-space indentation. This JSON type sorts object
    // keys, so their order in the user's file can change.
    PELMOR_TRY(write_private_file_atomically(chosen, document.dump(2)));
    logging::logger(membership_log_target)->info("membership: synced CLI config {}", chosen.string());
    return {};
}

// Goes on after every failure and reports none, so one stubborn file does not keep the others from
// being cleared.
void clear_membership_state()
{
    std::lock_guard hold(account_files_mutex());
    remove_file_quietly(membership_session_path());
    // Does not ask the setting: the token may have been stored while it was still on.
    if (keychain_available())
        (void)keychain_delete(session_token_entry);
    remove_file_quietly(agent_home_auth_path());
    remove_file_quietly(cli_home_dir() / "auth.json");
    // Both files are visited, whereas a sync changes only the first one it finds.
    for (auto const& config : { cli_home_dir() / ".pelmor.json", user_home_dir() / ".pelmor.json" }) {
        if (!is_file(config))
            continue;
        auto document = read_json_document(config);
        // A file that cannot be read or parsed is skipped and keeps its content.
        if (!document)
            continue;
        if (document->is_object()) {
            document->erase("pelmorMembership");
            if (auto profiles = document->find("pelmorProviderProfiles"); profiles != document->end())
                drop_cloud_profiles(*profiles);
            // Erased only while it names the cloud profile; a choice of another profile stays.
            if (auto active = document->find("pelmorActiveProviderProfileId");
                active != document->end() && *active == cloud_profile_id)
                document->erase(active);
        }
        (void)write_private_file_atomically(config, document->dump(2));
    }
}

} // namespace pelmor
