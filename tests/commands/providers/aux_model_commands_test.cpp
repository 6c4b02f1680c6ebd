/*
 * Calls the model slot and side-job commands through the dispatcher, with a fake agent tool in
 * place of a real one. The fixture moves the home directories under a temporary root and saves
 * settings that name the fake tool before a test body starts. Tests then write config, secrets or
 * sign-in files directly and check what the commands make of them; the record file shows which
 * arguments a job handed to the tool.
 */
#include "commands/command_call.hpp"
#include "foundation/secrets/secret_store.hpp"
#include "foundation/secrets/secrets_file.hpp"
#include "session_manager/manager.hpp"
#include "support/acp_harness.hpp"
#include "support/event_recorder.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using json = nlohmann::json;

    // The slot and side-job commands as the page calls them, with the fake agent tool's print mode.
    struct AuxModelCommands : ::testing::Test {
        // Declared first, so it is built before the paths derived from it and removed after the
        // variables naming them are restored.
        test::TempDir root;
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", (root / "app").string() };
        test::ScopedEnv cli_home { "PELMOR_HOME", (root / "cli").string() };
        test::ScopedEnv user { "HOME", (root / "user").string() };
        test::ScopedEnv profile { "USERPROFILE", std::nullopt };
        // An address with no bus behind it keeps the machine's own keychain service from
        // influencing the results.
        test::ScopedEnv bus { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus" };
        test::ScopedEnv mode { "FAKE_AGENT_MODE", "print" };
        test::ScopedEnv record { "FAKE_PRINT_RECORD", (root / "record.json").string() };
        test::ScopedEnv output { "FAKE_PRINT_OUTPUT", std::nullopt };
        AppHandle app;

        // The members are set up before this body runs, so the settings land in the temporary
        // home. The cache is emptied first because it can still hold secrets read under another
        // home.
        AuxModelCommands()
        {
            clear_secrets_cache();
            AppSettings settings;
            settings.manual_cli_path = test::fake_agent_tool().string();
            EXPECT_TRUE(save_app_settings(settings));
        }
        ~AuxModelCommands() override { clear_secrets_cache(); }

        json ok(std::string name, json payload = json::object())
        {
            return test::call_ok(app, std::move(name), Payload(std::move(payload)));
        }
        std::string err(std::string name, json payload = json::object())
        {
            return test::call_error(app, std::move(name), Payload(std::move(payload)));
        }
        // Writes the file behind the commands' back, so the cache has to be dropped afterwards or
        // the next command could answer from the old contents. The keychain flag can be set
        // without any key in the file.
        void secrets(std::optional<std::string> key, bool keychain)
        {
            SecretsFile file;
            file.official_api_key = std::move(key);
            file.keychain_has_official = keychain;
            ASSERT_TRUE(write_secrets_file(secrets_file_path(), file));
            clear_secrets_cache();
        }
    };

    TEST_F(AuxModelCommands, SlotChangesRecycleTheAgents)
    {
        acp::test::IoThread io;
        test::EventRecorder events;
        app.session_manager = std::make_shared<SessionManager>(io.executor());
        test::write_file(root / "app" / "agent-home" / "config.toml",
            "[models]\ndefault = \"zuv\"\n[model.zuv]\nname = \"Zuv\"\nmodel = \"dovu-4\"\nbase_url = \"https://z.test/v1\"\n");

        auto view = ok("models_aux_get");
        EXPECT_EQ(view["activeSource"], "custom");
        EXPECT_EQ(view["mainTextOnly"], false);
        EXPECT_EQ(view["healthCode"], "");
        // Reading the slots must not recycle the agents; only the changes below do.
        EXPECT_TRUE(events.named("session://agents_recycled").empty());

        // The mark limits the wait to later events. Without a fresh one before the next change,
        // the event of this change would satisfy that wait too.
        auto mark = events.mark();
        // Blanks around the model id are trimmed, and null is accepted for a slot.
        auto set = ok("models_aux_set", { { "webSearch", " zuv " }, { "imageDescription", nullptr } });
        EXPECT_EQ(set["slots"]["webSearch"], "zuv");
        EXPECT_EQ(events.wait_for("session://agents_recycled", {}, mark)["reason"], "models_aux");

        mark = events.mark();
        auto dovu = ok("models_aux_apply_save_dovu");
        EXPECT_EQ(dovu["slots"]["promptSuggestion"], "zuv");
        EXPECT_EQ(events.wait_for("session://agents_recycled", {}, mark)["reason"], "models_aux");
        auto reset = ok("models_aux_reset_defaults");
        EXPECT_EQ(reset["slots"]["webSearch"], "");

        EXPECT_EQ(err("models_aux_set", { { "webSearch", 5 } }).rfind("invalid args", 0), 0u);
        // The app belongs to the fixture and outlives this body, so the manager is released here,
        // while the I/O thread it runs on still exists.
        app.session_manager.reset();
    }

    TEST_F(AuxModelCommands, StatusReasons)
    {
        auto none = ok("official_aux_status");
        EXPECT_EQ(none["available"], false);
        EXPECT_EQ(none["reason"], "none — sign in with pelmor login or paste an official API key");
        EXPECT_EQ(none["home"], (root / "app" / "agent-home-official").string());
        // Asking for the status names the official home but does not create it.
        EXPECT_FALSE(fs::exists(root / "app" / "agent-home-official"));
        // The flag alone, with no key in the file, is enough for hasApiKey.
        secrets(std::nullopt, true);
        auto keychain = ok("official_aux_status");
        EXPECT_EQ(keychain["hasApiKey"], true);
        EXPECT_EQ(keychain["reason"], "api_key");
        // An empty JSON object as auth.json already counts as a sign-in. With the key flag still
        // set both sources are named; once the flag is cleared, cli_auth remains.
        test::write_file(root / "cli" / "auth.json", "{}");
        EXPECT_EQ(ok("official_aux_status")["reason"], "cli_auth_and_api_key");
        secrets(std::nullopt, false);
        EXPECT_EQ(ok("official_aux_status")["reason"], "cli_auth");
        EXPECT_EQ(ok("official_aux_ensure_home"), (root / "app" / "agent-home-official").string());
    }

    TEST_F(AuxModelCommands, JobsAnswerTextsAndCheckTheirArguments)
    {
        EXPECT_EQ(err("official_aux_web_search", { { "query", "  " } }), "query is empty");
        EXPECT_EQ(err("models_aux_headless", { { "modelId", " " }, { "prompt", "p" } }), "model_id is required");
        EXPECT_EQ(err("models_aux_headless", { { "modelId", "m" }, { "prompt", "p" }, { "maxTurns", -1 } }).rfind("invalid args", 0), 0u);
        EXPECT_EQ(err("models_aux_headless", { { "modelId", "m" }, { "prompt", "p" }, { "maxTurns", 2.5 } }).rfind("invalid args", 0), 0u);
        // The tool writes this record when it runs, so its absence proves that the four refused
        // calls above never started a job.
        EXPECT_FALSE(fs::exists(root / "record.json"));

        test::ScopedEnv answer("FAKE_PRINT_OUTPUT", " answer \n");
        // A null maxTurns becomes 8, and the tool's output comes back with its blanks and line end
        // untouched.
        EXPECT_EQ(ok("models_aux_headless", { { "modelId", "m" }, { "prompt", "p" }, { "maxTurns", nullptr } }), " answer \n");
        EXPECT_EQ(json::parse(test::read_file(root / "record.json"))["args"][7], "8");
        // Too large a value is lowered instead of refused: 100 turns reach the tool as 24.
        EXPECT_EQ(ok("models_aux_headless", { { "modelId", "m" }, { "prompt", "p" }, { "maxTurns", 100 } }), " answer \n");
        EXPECT_EQ(json::parse(test::read_file(root / "record.json"))["args"][7], "24");

        secrets("sk", false);
        // The tool name is matched without regard to case, and the query may come under the short
        // name q.
        EXPECT_EQ(ok("official_aux_dispatch", { { "tool", "OFFICIAL_Web_Search" }, { "args", { { "q", "x" } } } }), " answer \n");
        EXPECT_EQ(err("official_aux_dispatch", { { "tool", "nope" }, { "args", nullptr } }), "unknown official aux tool: nope");
        // The limit travels inside the prompt text, where the requested 100 has become 25.
        EXPECT_EQ(ok("official_aux_x_keyword_search", { { "query", "q" }, { "limit", 100 } }), " answer \n");
        EXPECT_NE(json::parse(test::read_file(root / "record.json"))["args"][2].get<std::string>().find("- limit: 25\n\n"),
            std::string::npos);
        EXPECT_EQ(err("official_aux_vision_describe", { { "paths", json::array() } }), "no image paths");
    }

} // namespace
} // namespace pelmor
