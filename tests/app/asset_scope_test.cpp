// The local-file scheme's scope where it meets the path scope: the application home in its
// default place, and project folders that the user adds, trusts, moves and removes while the
// application runs.
#include "app/security.hpp"

#include "commands/command_call.hpp"
#include "store/path_scope.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::call_ok;
    using test::ScopedEnv;

    // A user whose folders all lie in one temporary tree, with nothing of the application's
    // own placed anywhere but where a fresh install puts it: no PELMOR_GUI_HOME, no XDG
    // folders, so the application home is ~/.local/share/pelmor/gui/data. The system's
    // temporary folder is the tree's own too, so that "$TEMP/**" admits nothing below.
    struct AssetScopeRoots : ::testing::Test {
        test::TempDir root;
        fs::path home = root / "home";
        ScopedEnv home_env { "HOME", home.string() };
        ScopedEnv user_profile { "USERPROFILE", std::nullopt };
        ScopedEnv gui_home { "PELMOR_GUI_HOME", std::nullopt };
        ScopedEnv cli_home { "PELMOR_HOME", std::nullopt };
        ScopedEnv data_home { "XDG_DATA_HOME", std::nullopt };
        ScopedEnv state_home { "XDG_STATE_HOME", std::nullopt };
        ScopedEnv cache_home { "XDG_CACHE_HOME", std::nullopt };
        ScopedEnv config_home { "XDG_CONFIG_HOME", std::nullopt };
        ScopedEnv runtime { "XDG_RUNTIME_DIR", (root / "run").string() };
        ScopedEnv tmpdir { "TMPDIR", (root / "tmp").string() };
        fs::path app_home = home / ".local" / "share" / "pelmor" / "gui" / "data";

        AssetScopeRoots()
        {
            for (auto const* folder : { "home", "run", "tmp", "work" })
                fs::create_directories(root / folder);
            fs::permissions(root / "run", fs::perms::owner_all);
        }

        fs::path file(fs::path const& path)
        {
            test::write_file(path, "x");
            return path;
        }
    };

    TEST_F(AssetScopeRoots, TheApplicationHomeIsServedAndItsSecretsAreNot)
    {
        // What the setup does before the first window opens.
        compute_allowed_roots();

        struct Case {
            fs::path path;
            bool served;
        };
        Case const cases[] = {
            { app_home / "attachments" / "paste" / "pasted.png", true },
            { app_home / "cache" / "image-thumbs" / "thumb.jpg", true },
            { app_home / "wallpapers" / "library" / "sea.jpg", true },
            { app_home / "workspaces" / "general" / "notes.md", true },
            { home / "Pictures" / "cat.png", true },
            // The application's and the agent's secrets stay closed inside the served home.
            { app_home / "secrets.json", false },
            { app_home / "remote" / "channel-secrets.json", false },
            { app_home / "membership_session.json", false },
            { app_home / "accounts" / "work" / "auth.json", false },
            { app_home / "agent-home" / "auth.json", false },
            { app_home / "agent-home" / "mcp_credentials.json", false },
            // A dot-named folder below the home is not entered, as no wildcard enters one.
            { app_home / "workspaces" / "general" / ".env", false },
            // Beside the application home, the rest of ~/.local/share stays closed.
            { home / ".local" / "share" / "keyrings" / "login.keyring", false },
            { home / ".local" / "share" / "pelmor" / "other.txt", false },
            { home / ".ssh" / "id_ed25519", false },
            { home / ".pelmor" / "config.toml", false },
            { root / "work" / "elsewhere.txt", false },
        };
        for (auto const& c : cases)
            EXPECT_EQ(asset_scope_allows(file(c.path)), c.served) << c.path;
    }

    // The folder of a project counts from the moment its project is saved: no restart.
    TEST_F(AssetScopeRoots, ProjectFoldersCountFromTheirSave)
    {
        compute_allowed_roots();
        AppHandle app;
        auto first = root / "work" / "first";
        auto second = root / "work" / "second";
        auto moved = root / "work" / "moved";
        auto in_first = file(first / "shot.png");
        auto in_second = file(second / "shot.png");
        auto in_moved = file(moved / "shot.png");
        EXPECT_FALSE(asset_scope_allows(in_first));

        auto added = call_ok(app, "project_add", nlohmann::json { { "path", first.string() }, { "trust", true } });
        auto first_id = added["id"].get<std::string>();
        EXPECT_TRUE(asset_scope_allows(in_first));
        EXPECT_FALSE(asset_scope_allows(file(first / ".git" / "config")));

        // An untrusted project is not a root until it is trusted.
        auto other = call_ok(app, "project_add", nlohmann::json { { "path", second.string() }, { "trust", false } });
        EXPECT_FALSE(asset_scope_allows(in_second));
        call_ok(app, "project_trust", nlohmann::json { { "id", other["id"] } });
        EXPECT_TRUE(asset_scope_allows(in_second));

        // Moving a project moves its root; removing it closes it.
        call_ok(app, "project_relocate", nlohmann::json { { "id", first_id }, { "path", moved.string() } });
        EXPECT_TRUE(asset_scope_allows(in_moved));
        EXPECT_FALSE(asset_scope_allows(in_first));
        call_ok(app, "project_remove", nlohmann::json { { "id", other["id"] } });
        EXPECT_FALSE(asset_scope_allows(in_second));
    }

} // namespace
} // namespace pelmor
