/*
 * Tests how applying the provider route prepares the agent home. On the official route the
 * signed-in auth.json is copied from the CLI home, and on a custom route the copy is removed, with
 * the default in config.toml deciding between them. The same call adds the compat settings to
 * config.toml unless session data is shared. Each test builds its own temporary home first, since
 * the paths come from environment variables.
 */
#include "agent/config/providers.hpp"

#include "foundation/settings/settings.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::read_file;
    using test::ScopedEnv;
    using test::TempDir;
    using test::write_file;

    // Here root must stay the first member, as the variables are built from its path.
    struct ProvidersHome {
        TempDir root;
        ScopedEnv gui_home { "PELMOR_GUI_HOME", (root / "app").string() };
        ScopedEnv cli_home { "PELMOR_HOME", (root / "cli").string() };
        ScopedEnv user_home { "HOME", (root / "user").string() };
        ScopedEnv profile { "USERPROFILE", std::nullopt };
        fs::path agent_home() const { return root / "app" / "agent-home"; }
    };

    // The exact text expected in config.toml once both compat tables are pinned.
    std::string const pinned_only = "[compat.claude]\nmcps = false\n\n[compat.cursor]\nmcps = false\n";

    TEST(Providers, ConfigPathIsInTheIndependentAgentHome)
    {
        ProvidersHome home;
        EXPECT_EQ(agent_home_config_path(), home.agent_home() / "config.toml");
        // Asking for the path must not create a directory.
        EXPECT_FALSE(fs::exists(home.root / "app"));
    }

    TEST(Providers, OfficialRouteCopiesTheSignedInCredentials)
    {
        ProvidersHome home;
        // Nobody is signed in yet, so there is nothing to copy, but the pins are still written.
        apply_provider_route();
        EXPECT_FALSE(fs::exists(home.agent_home() / "auth.json"));
        EXPECT_EQ(read_file(home.agent_home() / "config.toml"), pinned_only);

        write_file(home.root / "cli" / "auth.json", R"({"token":"t"})");
        // One of the two pins is already there; the result must gain the other without repeating
        // the first.
        write_file(home.agent_home() / "config.toml", "[compat.claude]\nmcps = false\n");
        test::LogCapture log("info");
        apply_provider_route();
        EXPECT_EQ(read_file(home.agent_home() / "auth.json"), R"({"token":"t"})");
        struct stat info { };
        ASSERT_EQ(::stat((home.agent_home() / "auth.json").c_str(), &info), 0);
        // The copy holds a token, so only its owner may read or write it.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(read_file(home.agent_home() / "config.toml"), pinned_only);
        EXPECT_FALSE(log.matching("account: synced auth.json to agent-home").empty());
    }

    TEST(Providers, CustomRouteRemovesTheAgentHomeCredentials)
    {
        ProvidersHome home;
        // Credentials are available to copy, so their absence afterwards is due to the route.
        write_file(home.root / "cli" / "auth.json", "{}");
        write_file(home.agent_home() / "auth.json", "{}");
        std::string const config = "[models]\ndefault = \"relay\"\n\n[model.relay]\nbase_url = \"https://r/v1\"\n";
        write_file(home.agent_home() / "config.toml", config);
        test::LogCapture log("info");
        apply_provider_route();
        EXPECT_FALSE(fs::exists(home.agent_home() / "auth.json"));
        EXPECT_FALSE(log.matching("custom route `relay`: cleared agent-home auth.json (api_key only)").empty());
        // The existing text stays in front, and a blank line separates it from the pins.
        EXPECT_EQ(read_file(home.agent_home() / "config.toml"), config + "\n" + pinned_only);

        // A default naming a table without base_url is the official route.
        write_file(
            home.agent_home() / "config.toml", "[models]\ndefault = \"relay\"\n\n[model.relay]\nmodel = \"m\"\n");
        apply_provider_route();
        EXPECT_TRUE(fs::exists(home.agent_home() / "auth.json"));
    }

    TEST(Providers, SharedModeIsNotPinned)
    {
        ProvidersHome home;
        AppSettings settings;
        // The odd spelling shows that the mode is trimmed and compared without regard to case.
        settings.session_data_mode = " SHARED";
        ASSERT_TRUE(save_app_settings(settings));
        apply_provider_route();
        EXPECT_FALSE(fs::exists(home.agent_home() / "config.toml"));
    }

} // namespace
} // namespace pelmor
