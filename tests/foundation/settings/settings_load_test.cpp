#include "foundation/settings/settings.hpp"

#include "app/startup.hpp"
#include "foundation/settings/settings_migrations.hpp"
#include "foundation/secrets/secrets_file.hpp"
#include "core/atomic_writer.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "settings_objects.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::read_file;
    using test::ScopedEnv;
    using test::TempDir;
    using test::write_file;

    // A private application home, with the log lines of the test collected.
    class SettingsLoad : public ::testing::Test {
    protected:
        TempDir home;
        ScopedEnv gui_home { "PELMOR_GUI_HOME", home.path().string() };
        std::optional<test::LogCapture> capture { std::in_place, "info" };

        // Forgets the lines logged so far.
        void restart_log_capture()
        {
            capture.reset();
            capture.emplace("info");
        }

        fs::path settings_path() const { return home / "settings.json"; }

        std::vector<std::string> logs() const { return capture->lines(); }

        bool logged(std::string const& text) const
        {
            for (auto const& line : logs()) {
                if (line.find(text) != std::string::npos)
                    return true;
            }
            return false;
        }

        // The identity of the file's current content: a write replaces it by rename.
        ino_t inode() const
        {
            struct stat info { };
            ::stat(settings_path().c_str(), &info);
            return info.st_ino;
        }
    };

    std::string const all_flags = R"("poolSizeMigrated":true,"streamStallDefaultMigrated":true,)"
                                  R"("startupNewChatDefaultMigrated":true,"effortDefaultMigrated":true,)"
                                  R"("workflowsDefaultMigrated":true)";

    using test::object_with;

    TEST_F(SettingsLoad, NothingOnDiskGivesTheDefaultsAndWritesNothing)
    {
        EXPECT_EQ(load_app_settings(), AppSettings {});
        EXPECT_FALSE(fs::exists(settings_path()));
    }

    TEST_F(SettingsLoad, KeychainFlagInSecretsTurnsTheSettingOn)
    {
        SecretsFile secrets;
        secrets.keychain_has_relay = true;
        ASSERT_TRUE(write_secrets_file(home / "secrets.json", secrets));

        auto settings = load_app_settings();
        AppSettings expected;
        expected.store_api_keys_in_keychain = true;
        EXPECT_EQ(settings, expected);
        EXPECT_EQ(read_file(settings_path()), app_settings_file_text(expected));
        auto again = inode();
        EXPECT_EQ(load_app_settings(), expected);
        EXPECT_EQ(inode(), again);
    }

    TEST_F(SettingsLoad, DamagedFilesGiveTheWholeDefaultRecordAndStay)
    {
        std::string const damaged[] = {
            "{}",
            object_with(R"("maxConcurrentAgents":"8")"),
            "\xEF\xBB\xBF" + object_with(all_flags),
            object_with(all_flags) + "x",
            "",
            "   ",
            "[" + std::string(R"("a","b","c",null,"d",null,null,"e",false)") + "]",
            object_with(all_flags + ",\"voiceId\":\"\xC3\x28\""),
        };
        for (auto const& text : damaged) {
            write_file(settings_path(), text);
            EXPECT_EQ(load_app_settings(), AppSettings {}) << text;
            EXPECT_EQ(read_file(settings_path()), text);
        }
    }

    TEST_F(SettingsLoad, DamagedFileIsKeptAsideBeforeASaveReplacesIt)
    {
        std::string const damaged = object_with(R"("maxConcurrentAgents":"12","voiceId":"nova")");
        write_file(settings_path(), damaged);
        EXPECT_EQ(load_app_settings(), AppSettings {});

        AppSettings changed;
        changed.theme = "dark";
        ASSERT_TRUE(save_app_settings(changed));
        ASSERT_TRUE(save_app_settings(changed));

        std::vector<fs::path> copies;
        for (auto const& entry : fs::directory_iterator(home.path())) {
            if (entry.path().filename().string().starts_with("settings.json.corrupt-"))
                copies.push_back(entry.path());
        }
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(copies[0]), damaged);
        EXPECT_EQ(copies[0].filename().string().size(), std::string("settings.json.corrupt-20261216-210500").size());
        EXPECT_EQ(load_app_settings(), changed);
    }

    TEST_F(SettingsLoad, SettingsFileIsOwnerOnly)
    {
        ASSERT_TRUE(save_app_settings(AppSettings {}));
        struct stat info { };
        ASSERT_EQ(::stat(settings_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    struct MigrationCase {
        char const* name;
        std::string file; // object members besides the required keys
        std::function<void(AppSettings&)> expected; // changes from the required-keys record
        char const* log; // a line the load must log, or null
    };

    // The required-keys record with every flag set: what a migrated file reads as.
    AppSettings migrated_base()
    {
        AppSettings settings;
        settings.theme = "dark";
        settings.locale = "en";
        settings.onboarding_done = true;
        return settings;
    }

    TEST_F(SettingsLoad, MigrationsActOnceAndAreSaved)
    {
        std::string const flags_but = R"("poolSizeMigrated":true,"streamStallDefaultMigrated":true,)"
                                      R"("startupNewChatDefaultMigrated":true,"workflowsDefaultMigrated":true,)"
                                      R"("effortDefaultMigrated":true)";
        auto without = [&](std::string const& flag) {
            auto text = flags_but;
            auto at = text.find("\"" + flag + "\":true");
            text.erase(at, flag.size() + 7);
            if (text.starts_with(","))
                text.erase(0, 1);
            if (text.ends_with(","))
                text.pop_back();
            auto double_comma = text.find(",,");
            if (double_comma != std::string::npos)
                text.erase(double_comma, 1);
            return text;
        };
        MigrationCase const cases[] = {
            { "pool_three", without("poolSizeMigrated") + R"(,"maxConcurrentAgents":3,"effort":"high")",
                [](auto& s) { s.max_concurrent_agents = 8; }, "settings migration: maxConcurrentAgents 3 → 8" },
            { "pool_three_flagged", flags_but + R"(,"maxConcurrentAgents":3,"effort":"high")",
                [](auto& s) { s.max_concurrent_agents = 3; }, nullptr },
            { "pool_five", without("poolSizeMigrated") + R"(,"maxConcurrentAgents":5,"effort":"high")",
                [](auto& s) { s.max_concurrent_agents = 5; }, nullptr },
            { "stall_180", without("streamStallDefaultMigrated") + R"(,"streamStallSeconds":180,"effort":"high")",
                [](auto&) {}, "settings migration: streamStallSeconds 180 → 600" },
            { "stall_300", without("streamStallDefaultMigrated") + R"(,"streamStallSeconds":300,"effort":"high")",
                [](auto& s) { s.stream_stall_seconds = 300; }, nullptr },
            { "reopen", without("startupNewChatDefaultMigrated") + R"(,"reopenLastSession":true,"effort":"high")",
                [](auto&) {}, "settings migration: reopenLastSession → false (start on new chat)" },
            { "reopen_flagged", flags_but + R"(,"reopenLastSession":true,"effort":"high")",
                [](auto& s) { s.reopen_last_session = true; }, nullptr },
            { "effort_padded_medium", without("effortDefaultMigrated") + R"(,"effort":" medium ")", [](auto&) {},
                R"(settings migration: effort Some(" medium ") → high (Pelmor 1.0 default))" },
            { "effort_capital", without("effortDefaultMigrated") + R"(,"effort":"Medium")",
                [](auto& s) { s.effort = "Medium"; }, nullptr },
            { "effort_missing", without("effortDefaultMigrated"), [](auto&) {},
                "settings migration: effort None → high (Pelmor 1.0 default)" },
            { "effort_blank", without("effortDefaultMigrated") + R"(,"effort":"\u3000")", [](auto&) {},
                R"(settings migration: effort Some(")" },
            { "workflows_flagged_off", flags_but + R"(,"workflowsEnabled":false,"effort":"high")",
                [](auto& s) { s.workflows_enabled = false; }, nullptr },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            restart_log_capture();
            write_file(settings_path(), object_with(c.file));
            auto expected = migrated_base();
            c.expected(expected);

            EXPECT_EQ(load_app_settings(), expected);
            if (c.log)
                EXPECT_TRUE(logged(c.log)) << (logs().empty() ? "" : logs().front());
            else
                EXPECT_TRUE(logs().empty()) << logs().front();
            auto saved = parse_app_settings(read_file(settings_path()));
            ASSERT_TRUE(saved);
            EXPECT_EQ(*saved, expected);

            // Idempotent: a second load neither changes nor rewrites the file.
            auto before = inode();
            EXPECT_EQ(load_app_settings(), expected);
            EXPECT_EQ(inode(), before);
        }
    }

    TEST_F(SettingsLoad, WorkflowsMigrationSwitchesTheAgentHomeOn)
    {
        // The edit of the agent's config is start-up's part of this migration.
        install_settings_migrations();
        struct Uninstall {
            ~Uninstall() { set_workflows_migration_hook(nullptr); }
        } uninstall;
        write_file(home / "agent-home" / "config.toml", "model = \"m\"\n\n[ui]\ntheme = \"dark\"\n");
        write_file(settings_path(), object_with(R"("workflowsEnabled":false)"));
        auto settings = load_app_settings();
        EXPECT_TRUE(settings.workflows_enabled);
        EXPECT_TRUE(settings.workflows_default_migrated);
        EXPECT_EQ(read_file(home / "agent-home" / "config.toml"),
            "model = \"m\"\nworkflows_enabled = true\n\n[ui]\ntheme = \"dark\"\n");
        EXPECT_TRUE(logged("settings migration: workflowsEnabled false → true (CLI default)"));
    }

    TEST_F(SettingsLoad, OldFileIsMigratedInFullAndTheArrayFormBecomesAnObject)
    {
        write_file(settings_path(), R"(["light","zh-CN","independent",null,"auto",null,"medium","agent",true,false])");
        auto settings = load_app_settings();
        AppSettings expected;
        expected.theme = "light";
        expected.locale = "zh-CN";
        expected.permission_policy = "auto";
        expected.onboarding_done = true;
        EXPECT_EQ(settings, expected);
        EXPECT_EQ(read_file(settings_path()), app_settings_file_text(expected));
        EXPECT_TRUE(fs::exists(home / "agent-home"));
    }

    TEST_F(SettingsLoad, ConcurrentUpdatesOfDifferentKeysAreAllKept)
    {
        ASSERT_TRUE(save_app_settings(AppSettings {}));
        constexpr int rounds = 40;
        std::thread tools([] {
            for (int i = 0; i < rounds; ++i)
                ASSERT_TRUE(update_app_settings([](AppSettings& s) { s.allowed_tools.push_back("t"); }));
        });
        std::thread sessions([] {
            for (int i = 0; i < rounds; ++i)
                ASSERT_TRUE(
                    update_app_settings([](AppSettings& s) { s.sidebar_collapsed_project_ids.push_back("p"); }));
        });
        tools.join();
        sessions.join();
        auto settings = load_app_settings();
        EXPECT_EQ(settings.allowed_tools.size(), std::size_t(rounds));
        EXPECT_EQ(settings.sidebar_collapsed_project_ids.size(), std::size_t(rounds));
    }

    TEST_F(SettingsLoad, MigrationBlockedByAnotherWriterStillReturnsAndRunsAgainLater)
    {
        write_file(settings_path(),
            object_with(R"("effort":"high","poolSizeMigrated":true,)"
                        R"("streamStallDefaultMigrated":true,"effortDefaultMigrated":true,)"
                        R"("workflowsDefaultMigrated":true,"reopenLastSession":true)"));
        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        pid_t holder = ::fork();
        if (holder == 0) {
            auto lock = platform::LockFile::open(home / "settings.json.lock", FileMode::standard);
            if (!lock || !lock->try_lock_exclusive())
                ::_exit(2);
            (void)!::write(ready[1], "L", 1);
            char go;
            (void)!::read(release[0], &go, 1);
            ::_exit(0);
        }
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);

        auto settings = load_app_settings();
        EXPECT_FALSE(settings.reopen_last_session);
        EXPECT_TRUE(settings.startup_new_chat_default_migrated);
        EXPECT_NE(read_file(settings_path()).find("\"reopenLastSession\":true"), std::string::npos);

        (void)!::write(release[1], "R", 1);
        int status = 0;
        ::waitpid(holder, &status, 0);
        for (int fd : { ready[0], ready[1], release[0], release[1] })
            ::close(fd);

        restart_log_capture();
        EXPECT_FALSE(load_app_settings().reopen_last_session);
        EXPECT_TRUE(logged("settings migration: reopenLastSession → false (start on new chat)"));
        EXPECT_NE(read_file(settings_path()).find("\"reopenLastSession\": false"), std::string::npos);
    }

} // namespace
} // namespace pelmor
