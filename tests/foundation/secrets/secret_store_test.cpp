/*
 * Runs the API key store against a real Secret Service, one that never answers, and a bus address
 * that leads nowhere. Most tests write secrets.json, call load_secrets or switch_secret_storage,
 * then compare the returned record, the file on disk and the entries in the store. The loaded
 * record is cached for the whole process, so SecretsHome empties that cache and points
 * PELMOR_GUI_HOME at a fresh folder before a test touches either. Tests that lock the keyring must
 * fill or probe it first, because a locked store refuses reads and writes.
 */
#include "foundation/secrets/secret_store.hpp"

#include "platform/credential_store.hpp"
#include "foundation/secrets/detail/secret_store_hook.hpp"
#include "foundation/settings/settings.hpp"
#include "support/keyring_session.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmor {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace below. Without it a failed comparison would not show the fields by value.
void PrintTo(SecretsFile const& s, std::ostream* out)
{
    // The quotes keep an empty key, printed as "", apart from an absent one, printed as none;
    // several tests depend on that difference.
    auto text = [](std::optional<std::string> const& t) { return t ? "\"" + *t + "\"" : std::string("none"); };
    *out << "{" << text(s.official_api_key) << ", " << text(s.relay_base_url) << ", " << text(s.relay_api_key) << ", "
         << text(s.default_model) << ", " << s.keychain_has_official << ", " << s.keychain_has_relay << "}";
}

namespace {

    namespace fs = std::filesystem;
    using test::read_file;
    using test::ScopedEnv;
    using test::TempDir;
    using Clock = std::chrono::steady_clock;
    using test::inside_keyring_session;
    using test::run_inside_session;

    // A session bus on which the Secret Service is "being started" for ever: every call waits.
    void run_inside_unanswering_session()
    {
        // Declared first so that the folder still exists while the bus started below looks up its
        // service files there.
        TempDir services;
        // The bus starts the Exec program on the first call to this name and holds the call until
        // the name is claimed. sleep never claims it, and its 15 seconds outlast the 5000 ms after
        // which the store gives up.
        test::write_file(services / "org.freedesktop.secrets.service",
            "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 15\n");
        // The configuration lists a single servicedir, so an installed keyring service cannot be
        // found and started instead.
        run_inside_session("true", true,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
            "<servicedir>"
                + services.path().string()
                + "</servicedir>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                  "</busconfig>\n");
    }

    // Member order matters: root must exist before gui_home takes its path, and on destruction the
    // variable is restored before the folder goes. The constructor clears the cache so that a
    // record loaded by an earlier test in the same process is not returned here.
    struct SecretsHome {
        TempDir root;
        ScopedEnv gui_home { "PELMOR_GUI_HOME", root.path().string() };
        SecretsHome() { clear_secrets_cache(); }
        fs::path secrets_path() const { return root / "secrets.json"; }

        // Saves otherwise default settings. A failed ASSERT here leaves only this helper, not the
        // calling test.
        void set_keychain_setting(bool on)
        {
            AppSettings settings;
            settings.store_api_keys_in_keychain = on;
            ASSERT_TRUE(save_app_settings(settings));
        }
        // Writes the file without touching the cache, so load_secrets sees the new content only if
        // the cache is empty.
        void write_secrets(SecretsFile const& secrets) { ASSERT_TRUE(write_secrets_file(secrets_path(), secrets)); }
        SecretsFile on_disk() const { return read_secrets_file_at(secrets_path()); }
    };

    // A failed read also gives nullopt. Where the difference between a missing and an unreadable
    // entry matters, a test calls credential_read itself.
    std::optional<std::string> stored(std::string_view entry)
    {
        auto value = platform::credential_read(keychain_service, entry);
        if (!value)
            return std::nullopt;
        return *value;
    }

    // Leaves the entries in place but makes their secrets unreadable until someone unlocks the
    // collections.
    void lock_every_collection()
    {
        GError* error = nullptr;
        // Without the LOAD_COLLECTIONS flag the collection list below could be null, and nothing
        // would be locked.
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
        ASSERT_NE(service, nullptr) << (error ? error->message : "");
        GList* collections = secret_service_get_collections(service);
        GList* locked = nullptr;
        secret_service_lock_sync(service, collections, nullptr, &locked, &error);
        ASSERT_EQ(error, nullptr) << error->message;
        g_list_free_full(locked, g_object_unref);
        g_list_free_full(collections, g_object_unref);
        g_object_unref(service);
    }

    // With the setting on, a load moves both plain keys to the store. The caller still receives
    // them, while the file keeps only null keys, the raised flags and the fields that are not
    // secret.
    TEST(SecretStoreKeychain, PlainTextKeysMoveIntoTheStore)
    {
        PELMOR_IN_KEYRING_SESSION();
        SecretsHome home;
        test::LogCapture log("info");
        home.set_keychain_setting(true);
        home.write_secrets({ "sk-official", "https://relay/v1", "sk-relay", "m1", false, false });

        auto secrets = load_secrets();
        EXPECT_EQ(secrets, (SecretsFile { "sk-official", "https://relay/v1", "sk-relay", "m1", true, true }));
        EXPECT_EQ(home.on_disk(), (SecretsFile { std::nullopt, "https://relay/v1", std::nullopt, "m1", true, true }));
        EXPECT_EQ(stored(official_key_entry), "sk-official");
        EXPECT_EQ(stored(relay_key_entry), "sk-relay");
        EXPECT_EQ(log.matching("migrated plaintext secrets from secrets.json to OS keychain (migrated_fields=2, "
                               "partial_failure=false)")
                      .size(),
            1u);
        // One probe serves the whole load, although two keys were moved.
        EXPECT_EQ(log.matching("(soft probe)").size(), 1u);

        // Cached: a change on disk is not seen until a writer empties the cache.
        home.write_secrets({});
        EXPECT_EQ(load_secrets().official_api_key, "sk-official");
        clear_secrets_cache();
        // The store still holds sk-official, but the emptied file has its flag at false, so the
        // entry is not used.
        EXPECT_EQ(load_secrets().official_api_key, std::nullopt);
    }

    // Each key moves on its own: the official one goes to the store and raises its flag, while the
    // refused relay key stays in the file with its flag down, so neither is lost.
    TEST(SecretStoreKeychain, AKeyThatCannotBeStoredStaysInTheFile)
    {
        PELMOR_IN_KEYRING_SESSION();
        SecretsHome home;
        test::LogCapture log("info");
        home.set_keychain_setting(true);
        // 1281 characters take 2562 bytes as UTF-16, just over the limit of 2560; 1280 would fit
        // exactly.
        std::string const oversized(1281, 'k');
        home.write_secrets({ "sk-official", std::nullopt, oversized, std::nullopt, false, false });

        auto secrets = load_secrets();
        EXPECT_EQ(secrets.official_api_key, "sk-official");
        EXPECT_EQ(secrets.relay_api_key, oversized);
        EXPECT_EQ(home.on_disk(), (SecretsFile { std::nullopt, std::nullopt, oversized, std::nullopt, true, false }));
        EXPECT_EQ(log.matching("migrated_fields=1, partial_failure=true").size(), 1u);
        EXPECT_EQ(
            log.matching("Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars").size(),
            1u);
    }

    // A raised flag without an entry yields an absent key, keeps the flag and logs no read
    // failure. An empty relay key comes back as absent in this mode, whereas file mode returns it
    // as an empty string.
    TEST(SecretStoreKeychain, FlagWithoutEntryAndEmptyKeys)
    {
        PELMOR_IN_KEYRING_SESSION();
        SecretsHome home;
        test::LogCapture log("info");
        home.set_keychain_setting(true);
        home.write_secrets({ std::nullopt, std::nullopt, "", std::nullopt, true, false });
        auto secrets = load_secrets();
        EXPECT_EQ(secrets, (SecretsFile { std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false }));
        EXPECT_TRUE(log.matching("failed to read secret").empty());
        // Deleting an entry that does not exist counts as success.
        EXPECT_TRUE(keychain_delete("never_stored"));
    }

    // A probe that finds its own entry from an earlier run reports the store as available with a
    // different log line from the soft probe, and removes the entry.
    TEST(SecretStoreKeychain, LeftoverProbeEntryIsRemoved)
    {
        PELMOR_IN_KEYRING_SESSION();
        ASSERT_TRUE(platform::credential_write(keychain_service, keychain_probe_entry, "x"));
        test::LogCapture log("info");
        EXPECT_TRUE(keychain_available());
        EXPECT_EQ(log.matching("OS keychain available for app secrets").size(), 1u);
        EXPECT_TRUE(log.matching("soft probe").empty());
        EXPECT_EQ(stored(keychain_probe_entry), std::nullopt);
    }

    TEST(SecretStoreKeychain, SwitchingMovesBothKeysBackAndForth)
    {
        PELMOR_IN_KEYRING_SESSION();
        SecretsHome home;
        test::LogCapture log("info");
        home.write_secrets({ "sk-o", "https://r", "sk-r", "m", false, false });
        ASSERT_TRUE(switch_secret_storage(true));
        EXPECT_EQ(home.on_disk(), (SecretsFile { std::nullopt, "https://r", std::nullopt, "m", true, true }));
        EXPECT_EQ(stored(official_key_entry), "sk-o");
        EXPECT_EQ(log.matching("API keys storage: OS keychain").size(), 1u);
        // The switch moves the keys but the setting is saved separately; the load that follows
        // needs it on to fetch them from the store.
        home.set_keychain_setting(true);
        EXPECT_EQ(load_secrets(), (SecretsFile { "sk-o", "https://r", "sk-r", "m", true, true }));

        // Going back restores both keys to the file, lowers both flags and deletes the entries, so
        // no second copy remains.
        ASSERT_TRUE(switch_secret_storage(false));
        EXPECT_EQ(home.on_disk(), (SecretsFile { "sk-o", "https://r", "sk-r", "m", false, false }));
        EXPECT_EQ(stored(official_key_entry), std::nullopt);
        EXPECT_EQ(stored(relay_key_entry), std::nullopt);
        EXPECT_EQ(log.matching("API keys storage: secrets.json").size(), 1u);

        // Nothing to move: the file is still rewritten.
        home.write_secrets({});
        ASSERT_TRUE(switch_secret_storage(true));
        // The count is two because the first switch in this test already logged the same line
        // once.
        EXPECT_EQ(log.matching("API keys storage: OS keychain").size(), 2u);
    }

    // The probe before locking shows that the store works, so the later refusal comes from the
    // lock. The write must fail within the store's own timeout plus 2000 ms of slack instead of
    // waiting for an unlock.
    TEST(SecretStoreKeychain, LockedKeyringNeverBlocksACaller)
    {
        PELMOR_IN_KEYRING_SESSION();
        ASSERT_TRUE(keychain_available());
        lock_every_collection();

        auto started = Clock::now();
        auto result = keychain_set(official_key_entry, "sk-o");
        auto waited = Clock::now() - started;
        EXPECT_FALSE(result);
        EXPECT_LT(waited, std::chrono::milliseconds(platform::credential_store_timeout_ms + 2000));
    }

    // Whether the store holds the entry, locked or not (no secret is read).
    bool entry_exists(std::string_view entry)
    {
        GError* error = nullptr;
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        // The table stores bare pointers and frees nothing, so these copies must outlive the
        // search. They also supply the terminating zero that a string_view may lack.
        std::string service(keychain_service), name(entry);
        g_hash_table_insert(attributes, const_cast<char*>("service"), service.data());
        g_hash_table_insert(attributes, const_cast<char*>("username"), name.data());
        // SECRET_SEARCH_ALL without the unlock or load flags matches on attributes alone, which
        // also works on locked items.
        GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
        g_hash_table_unref(attributes);
        bool found = items != nullptr;
        g_list_free_full(items, g_object_unref);
        if (error)
            g_error_free(error);
        // A failed search also returns false; callers expect true, so an error cannot pass for
        // success.
        return found;
    }

    // Switching back to the file succeeds even though the keys cannot be read. The entries and
    // both flags must survive, since the store then holds the only copy.
    TEST(SecretStoreKeychain, EntryThatCannotBeReadIsNeverDeleted)
    {
        PELMOR_IN_KEYRING_SESSION();
        SecretsHome home;
        home.write_secrets({ "sk-o", std::nullopt, "sk-r", std::nullopt, false, false });
        ASSERT_TRUE(switch_secret_storage(true));
        lock_every_collection();
        // Confirms the premise: the read fails for lack of access, not because the entry is
        // missing.
        auto read = platform::credential_read(keychain_service, official_key_entry);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, platform::CredentialFailure::no_access) << read.error().text;

        ASSERT_TRUE(switch_secret_storage(false));
        EXPECT_TRUE(entry_exists(official_key_entry));
        EXPECT_TRUE(entry_exists(relay_key_entry));
        auto on_disk = home.on_disk();
        EXPECT_TRUE(on_disk.keychain_has_official);
        EXPECT_TRUE(on_disk.keychain_has_relay);
    }

    TEST(SecretStoreKeychain, StoreThatNeverAnswersCountsAsUnavailable)
    {
        // The outer run only starts the special session; the checks below execute in the run
        // inside it.
        if (!inside_keyring_session()) {
            run_inside_unanswering_session();
            return;
        }
        test::LogCapture log("info");
        auto started = Clock::now();
        EXPECT_FALSE(keychain_available());
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(platform::credential_store_timeout_ms + 2000));
        EXPECT_EQ(log.matching("OS keychain probe failed; using secrets.json fallback (error=Couldn't access "
                               "platform secure storage: no answer within 5000 ms)")
                      .size(),
            1u)
            << (log.lines().empty() ? "" : log.lines().back());
    }

    TEST(SecretStore, NoSessionBusMeansTheFileAlone)
    {
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        // D-Bus can launch a session bus through the X11 display, so this is unset too.
        ScopedEnv display("DISPLAY", std::nullopt);
        SecretsHome home;
        test::LogCapture log("info");
        auto started = Clock::now();
        EXPECT_FALSE(keychain_available());
        // Three seconds is below the 5000 ms timeout, so a dead address has to fail directly and
        // not by waiting.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
        EXPECT_EQ(log.matching("OS keychain probe failed; using secrets.json fallback").size(), 1u);

        home.set_keychain_setting(true);
        // The keychain setting is on, yet the load returns this record unchanged, including the
        // empty key and the raised relay flag.
        SecretsFile const file { "", "https://r", "sk-r", std::nullopt, false, true };
        home.write_secrets(file);
        EXPECT_EQ(load_secrets(), file);

        auto refused = switch_secret_storage(true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "OS keychain is not available; keys stay in secrets.json");
        // A refused switch leaves the file as it was.
        EXPECT_EQ(home.on_disk(), file);

        // The file already holds sk-r, and the relay flag drops without a reachable store.
        ASSERT_TRUE(switch_secret_storage(false));
        EXPECT_EQ(home.on_disk(), (SecretsFile { "", "https://r", "sk-r", std::nullopt, false, false }));
    }

    // No setting is saved, so the default applies: neither the empty key nor the raised flag is
    // altered.
    TEST(SecretStore, FileModePassesTheRecordThrough)
    {
        SecretsHome home;
        SecretsFile const file { "", std::nullopt, "sk-r", "m", true, false };
        home.write_secrets(file);
        EXPECT_EQ(load_secrets(), file);
        EXPECT_EQ(read_file(home.secrets_path()).find('\n') != std::string::npos, true);
    }

    // The writer runs while a load is between its file read and its caching.
    SecretsFile const written_meanwhile { "sk-new", std::nullopt, std::nullopt, std::nullopt, false, false };
    // Changes the cache only; the file still holds sk-old.
    void replace_during_load()
    {
        replace_secrets_cache(written_meanwhile);
    }

    // The raced load returns the record it had read, but must not overwrite the newer cached one.
    // Since the file still says sk-old, the second load can get sk-new only from the cache.
    TEST(SecretStore, LoadRacingAWriterDoesNotCacheTheOldRecord)
    {
        SecretsHome home;
        home.write_secrets({ "sk-old", std::nullopt, std::nullopt, std::nullopt, false, false });
        detail::set_secrets_load_hook(&replace_during_load);
        auto raced = load_secrets();
        // Removed before the next load so that the hook cannot fill the cache again and hide a
        // wrong result.
        detail::set_secrets_load_hook(nullptr);
        EXPECT_EQ(raced.official_api_key, "sk-old");
        EXPECT_EQ(load_secrets(), written_meanwhile);
    }

    // The bus address is dead, so getting the length message and not a connection error proves
    // that the size is checked first.
    TEST(SecretStore, OversizedKeyIsRefusedBeforeTheStore)
    {
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        auto result = keychain_set(official_key_entry, std::string(1281, 'k'));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    }

} // namespace
} // namespace pelmor
