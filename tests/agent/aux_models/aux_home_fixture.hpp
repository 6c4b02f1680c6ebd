/*
 * Gives each test a throwaway set of homes by redirecting environment variables into a temporary
 * folder, with helpers that write a key, settings or a sign-in there. The folder must stay the
 * first member: the others build paths from it, and it is destroyed after them.
 */
#pragma once

#include "foundation/secrets/secret_store.hpp"
#include "foundation/secrets/secrets_file.hpp"
#include "foundation/settings/settings.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace pelmor::test {

// An application home, the agent tool's home and a user home of the test's own; no official
// key, no sign-in; the fake agent tool in its print mode.
struct AuxHome {
    TempDir dir;
    ScopedEnv gui_home { "PELMOR_GUI_HOME", (dir / "app").string() };
    ScopedEnv cli_home { "PELMOR_HOME", (dir / "cli").string() };
    ScopedEnv user_home { "HOME", (dir / "user").string() };
    ScopedEnv profile { "USERPROFILE", std::nullopt };
    ScopedEnv service { "PELMOR_GUI_MODEL_SERVICE_URL", std::nullopt };
    ScopedEnv yrva { "YRVA_API_KEY", std::nullopt };
    ScopedEnv dovu { "DOVU_API_KEY", std::nullopt };
    ScopedEnv mode { "FAKE_AGENT_MODE", "print" };

    // Runs once the variables are set, so secrets cached under an earlier home are dropped.
    AuxHome() { clear_secrets_cache(); }
    // Runs before the members are torn down, and keeps this test's key from reaching the next.
    ~AuxHome() { clear_secrets_cache(); }

    std::filesystem::path agent_config() const { return dir / "app" / "agent-home" / "config.toml"; }
    std::filesystem::path official_home() const { return dir / "app" / "agent-home-official"; }

    // A failed assertion leaves only this helper; the calling test carries on. The cache is
    // cleared so that the next read sees the new file.
    void set_official_key(std::optional<std::string> key, bool keychain_flag = false) const
    {
        SecretsFile secrets;
        secrets.official_api_key = std::move(key);
        secrets.keychain_has_official = keychain_flag;
        ASSERT_TRUE(write_secrets_file(secrets_file_path(), secrets));
        clear_secrets_cache();
    }

    void settings(std::string session_mode = "independent", bool fake_tool = true) const
    {
        AppSettings settings;
        settings.session_data_mode = std::move(session_mode);
        if (fake_tool)
            settings.manual_cli_path = fake_agent_tool().string();
        ASSERT_TRUE(save_app_settings(settings));
    }

    void sign_in() const { write_file(dir / "cli" / "auth.json", R"({"a":{"access_token":"tok"}})"); }
};

} // namespace pelmor::test
