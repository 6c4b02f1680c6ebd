/*
 * Checks the separate home folder of the official side-jobs and what depends on it: its config and
 * copied sign-in, the order in which credentials are tried, the guard hook, the MCP entry and the
 * tool server. The tests that use an AuxHome change one source of credentials or one setting at a
 * time and call again, so later steps rest on the files left by earlier ones. The guard script and
 * the tool server run as real child processes and are judged by their output and by the files they
 * leave.
 */
#include "agent/aux_models/official_home.hpp"
#include "agent/config/cli_auth.hpp"
#include "agent/aux_models/official_hook.hpp"

#include "aux_home_fixture.hpp"
#include "foundation/child_run/child_run.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::read_file;
    using test::write_file;

    // Returns the nine permission bits alone. The struct starts zeroed, so a failed stat gives 0
    // and the caller's comparison fails as well.
    unsigned official_file_mode(fs::path const& path)
    {
        struct stat info { };
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    }

    TEST(OfficialAuxHome, KeyOrSignInDecideTheConfig)
    {
        test::AuxHome home;
        {
            test::LogCapture log("info");
            // Having no credentials is not an error: the home is still made, with a config that
            // names just the default model, and the lack is logged.
            auto prepared = ensure_official_aux_home();
            ASSERT_TRUE(prepared) << prepared.error().message;
            EXPECT_EQ(*prepared, home.official_home());
            EXPECT_EQ(read_file(home.official_home() / "config.toml"), "[models]\ndefault = \"pelmor-2.1\"\n");
            EXPECT_EQ(log.matching("no CLI auth.json and no official API key").size(), 1u);
        }
        EXPECT_EQ(official_file_mode(home.official_home()), 0700u);

        // The vendor's sign-in is copied once, again when it grows or is newer.
        auto source = home.dir / "user" / ".dovu" / "auth.json";
        write_file(source, R"({"a":{"access_token":"t1"}})");
        // An older config with CRLF endings, another default and a stale key in the official
        // model's table.
        write_file(home.official_home() / "config.toml",
            "[models]\r\ndefault = \"x\"\r\n[model.\"pelmor-2.1\"]\r\napi_key = \"old\"\r\nmodel = \"m\"\r\n[other]\r\napi_key = \"keep\"\r\n");
        ASSERT_TRUE(ensure_official_aux_home());
        EXPECT_EQ(read_file(home.official_home() / "auth.json"), read_file(source));
        EXPECT_EQ(official_file_mode(home.official_home() / "auth.json"), 0600u);
        // Without a Settings key the old api_key goes from the official table, but model stays.
        // The api_key under [other] is not touched, the default is put right and the line endings
        // become LF.
        EXPECT_EQ(read_file(home.official_home() / "config.toml"),
            "[models]\ndefault = \"pelmor-2.1\"\n[model.\"pelmor-2.1\"]\nmodel = \"m\"\n[other]\napi_key = \"keep\"\n");
        // The new token is one character longer, t22 after t1, so the copy is due by size even if
        // both writes fall within the same file time.
        write_file(source, R"({"a":{"access_token":"t22"}})");
        ASSERT_TRUE(ensure_official_aux_home());
        EXPECT_EQ(read_file(home.official_home() / "auth.json"), read_file(source));

        // From here on the key from Settings is used: it is trimmed and goes into the config
        // beside the chosen backend, and the file must then be readable by its owner alone.
        home.set_official_key("  sk-off  ");
        {
            test::LogCapture log("info");
            ASSERT_TRUE(ensure_official_aux_home());
            EXPECT_EQ(log.matching("official aux home: using Settings official API key for Lumovy/X").size(), 1u);
        }
        auto text = read_file(home.official_home() / "config.toml");
        EXPECT_NE(text.find("api_key = \"sk-off\"\n"), std::string::npos) << text;
        EXPECT_NE(text.find("api_backend = \"responses\"\n"), std::string::npos) << text;
        EXPECT_EQ(official_file_mode(home.official_home() / "config.toml"), 0600u);
    }

    TEST(OfficialAuxHome, CredentialsInTheirOrder)
    {
        test::AuxHome home;
        // Nothing is set yet, so both questions must say no, and the error tells the user the two
        // ways to get credentials.
        EXPECT_FALSE(official_aux_credentials_available());
        auto none = agent_credentials();
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message, "No Yrva credentials found. Sign in with Pelmor CLI (`pelmor login`) or add an "
                                        "official API key in Settings.");
        {
            test::ScopedEnv dovu("DOVU_API_KEY", " from-dovu ");
            EXPECT_EQ(agent_credentials().value_or(""), "from-dovu");
            // Both variables are set at this point, so the answer shows that YRVA_API_KEY goes
            // before DOVU_API_KEY. Both values end with this block.
            test::ScopedEnv yrva("YRVA_API_KEY", "from-yrva");
            EXPECT_EQ(agent_credentials().value_or(""), "from-yrva");
        }
        // A key member that is no text ends the file's turn without its access token.
        write_file(home.dir / "cli" / "auth.json", R"({"b":{"key":5,"access_token":"tok"},"c":{}})");
        EXPECT_FALSE(agent_credentials());
        // The two functions differ here: the sign-in file counts as available credentials although
        // no usable token can be taken from it.
        EXPECT_TRUE(official_aux_credentials_available());
        write_file(home.dir / "cli" / "auth.json", R"({"b":{"access_token":" tok "}})");
        EXPECT_EQ(agent_credentials().value_or(""), "tok");
        // The account's sign-in was copied into the agent home on the way.
        EXPECT_EQ(test::read_file(agent_home_auth_path()), R"({"b":{"access_token":" tok "}})");
        home.set_official_key(" sk ");
        // The sign-in file still holds "tok", so this shows that the key from Settings wins over
        // it.
        EXPECT_EQ(agent_credentials().value_or(""), "sk");
        fs::remove(home.dir / "cli" / "auth.json");
        home.set_official_key(std::nullopt, true);
        EXPECT_TRUE(official_aux_credentials_available());
    }

    // The guard script, run by sh with python3, against hook events on its standard input.
    TEST(OfficialAuxHook, GuardTable)
    {
        test::TempDir dir;
        auto script = dir / "guard.sh";
        write_file(script, native_block_script_text());
        struct Case {
            std::string event;
            std::string decision; // "" allow, else the start of the reason
        };
        // Tool names and image extensions match in any case, and the name may come as toolName or
        // tool_name. Read counts as read_file, and a path may be a string or a list: with an empty
        // target_file list the check goes on to path, and one image in a list is enough to deny.
        // The shell row passes because the path rule is for reading tools. Rows that are blank,
        // broken JSON, a list or not UTF-8 are allowed, so the guard does not stop a tool over an
        // event it cannot read.
        Case const cases[] = {
            { R"({"toolName":"Image_Gen"})", "Native Lumovy tools" },
            { R"({"tool_name":"reference_to_video","tool_input":[]})", "Native Lumovy tools" },
            { R"({"toolName":"Read","toolInput":{"file_path":"/x/SHOT.PNG"}})", "read_file on image files" },
            { R"({"toolName":"Read","toolInput":{"file_path":"/x/notes.txt"}})", "" },
            { R"({"toolName":"read_file","toolInput":{"target_file":[],"path":"/a/b.webp"}})", "read_file on image files" },
            { R"({"toolName":"read_file","toolInput":{"path":["/a/c.svg","/a/d.txt"]}})", "read_file on image files" },
            { R"({"toolName":"shell","toolInput":{"path":"/a/b.png"}})", "" },
            { "", "" },
            { "   \n", "" },
            { "{not json", "" },
            { "[1,2]", "" },
            { "\xff\xfe garbage", "" },
            { R"({"toolName":5,"toolInput":"x"})", "" },
        };
        for (auto const& c : cases) {
            ChildCommand command { .program = "sh", .arguments = { script.string() } };
            platform::RunOptions options;
            options.stdin_data = c.event;
            options.time_limit = std::chrono::seconds(30);
            auto ran = run_child(command, options);
            ASSERT_TRUE(ran) << ran.error().message;
            // The exit code is 0 for a denial too; the verdict is carried by the output alone.
            EXPECT_EQ(ran->status.code, 0) << c.event << ran->stderr_text();
            if (c.decision.empty()) {
                // Allowing means printing nothing at all, not an explicit "allow".
                EXPECT_EQ(ran->stdout_text(), "") << c.event;
                continue;
            }
            // With exceptions turned off, bad JSON gives a discarded value, and the is_object
            // check below reports it with the event that caused it.
            auto answer = nlohmann::json::parse(ran->stdout_text(), nullptr, false);
            ASSERT_TRUE(answer.is_object()) << c.event << ran->stdout_text();
            EXPECT_EQ(answer["decision"], "deny");
            EXPECT_EQ(answer["reason"].get<std::string>().rfind(c.decision, 0), 0u) << c.event;
            // Looks for the raw dash in the output, since a parsed answer would look the same with
            // an escaped one.
            EXPECT_NE(ran->stdout_text().find("— "), std::string::npos); // not escaped
            // This also pins the spacing and the order of the two keys in the raw text.
            EXPECT_NE(ran->stdout_text().find("\"decision\": \"deny\", \"reason\": "), std::string::npos);
        }
        // The temporary copies are gone.
        EXPECT_TRUE(fs::is_empty(dir.path()) || std::distance(fs::directory_iterator(dir.path()), {}) == 1);
    }

    TEST(OfficialAuxHook, InstalledWhenTheSideJobsApplyRemovedOtherwise)
    {
        test::AuxHome home;
        home.settings();
        auto hooks = home.dir / "app" / "agent-home" / "hooks";
        auto registration = hooks / std::string(native_block_hook_json);
        auto script = hooks / std::string(native_block_hook_script);
        {
            test::LogCapture log("info");
            // No key is set yet, so the side-jobs do not apply and the call takes the removing
            // branch, which also counts as success.
            ASSERT_TRUE(set_native_lumovy_block_hook("independent"));
            EXPECT_FALSE(fs::exists(registration));
            EXPECT_EQ(log.matching("removed native Lumovy block hook").size(), 1u);
        }
        // A custom default route together with an official key is what makes the side-jobs apply.
        write_file(home.agent_config(), "[models]\ndefault = \"relay\"\n[model.relay]\nmodel = \"m\"\nbase_url = \"https://r.test/v1\"\n");
        home.set_official_key("sk");
        ASSERT_TRUE(official_aux_mcp_applies());
        {
            test::LogCapture log("info");
            ASSERT_TRUE(set_native_lumovy_block_hook("independent"));
            EXPECT_EQ(log.matching("installed PreToolUse hook").size(), 1u);
        }
        auto const json = read_file(registration);
        EXPECT_EQ(json.back(), '\n');
        auto parsed = nlohmann::json::parse(json);
        EXPECT_EQ(parsed["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "pelmor-gui-block-native-lumovy.sh");
        EXPECT_LT(json.find("\"hooks\""), json.find("\"matcher\""));
        EXPECT_EQ(official_file_mode(script), 0600u);
        {
            test::LogCapture log("info");
            // Nothing has changed since the install, so a repeated call must not write or report
            // again.
            ASSERT_TRUE(set_native_lumovy_block_hook("independent"));
            EXPECT_TRUE(log.matching("installed PreToolUse hook").empty());
            // A script whose text differs from the built-in one is put back, and that counts as a
            // new install.
            write_file(script, "edited");
            ASSERT_TRUE(set_native_lumovy_block_hook("independent"));
            EXPECT_EQ(log.matching("installed PreToolUse hook").size(), 1u);
        }
        EXPECT_EQ(read_file(script), native_block_script_text());
        EXPECT_TRUE(set_native_lumovy_block_hook("shared"));
        // Turning the injection off must remove both files on the next call, although the route
        // and the mode are those that led to the install.
        AppSettings off;
        off.official_aux_inject = false;
        ASSERT_TRUE(save_app_settings(off));
        ASSERT_TRUE(set_native_lumovy_block_hook("independent"));
        EXPECT_FALSE(fs::exists(registration));
        EXPECT_FALSE(fs::exists(script));
    }

    TEST(OfficialAuxMcpEntry, BuiltOnlyWithCredentialsAScriptAndTheTool)
    {
        test::AuxHome home;
        home.settings();
        EXPECT_FALSE(official_aux_mcp_server_spec());
        // Asking for the entry without credentials must not create the official home as a side
        // effect.
        EXPECT_FALSE(fs::exists(home.official_home()));
        home.set_official_key("sk");
        // The script under the current folder's scripts folder.
        auto checkout = home.dir / "checkout";
        write_file(checkout / "scripts" / "official-aux-mcp.mjs", "// server\n");
        // The current folder belongs to the whole process. It is put back right after the call and
        // before any ASSERT, which could leave the test early and strand later tests in the
        // checkout folder.
        auto const before = fs::current_path();
        fs::current_path(checkout);
        auto spec = official_aux_mcp_server_spec();
        fs::current_path(before);
        ASSERT_TRUE(spec);
        EXPECT_EQ((*spec)["name"], "official-aux");
        // The entry holds the resolved path, so the expected one is made canonical too; the
        // temporary folder may be reached through a symbolic link.
        EXPECT_EQ((*spec)["args"][0], fs::canonical(checkout / "scripts" / "official-aux-mcp.mjs").string());
        EXPECT_FALSE((*spec)["command"].get<std::string>().empty());
        auto const& env = (*spec)["env"];
        // The environment is a list of name and value pairs, so the checks below go by position.
        ASSERT_EQ(env.size(), 4u);
        EXPECT_EQ(env[0]["name"], "OFFICIAL_AUX_HOME");
        EXPECT_EQ(env[0]["value"], home.official_home().string());
        EXPECT_EQ(env[1]["value"], "pelmor-2.1");
        EXPECT_EQ(env[2]["name"], "OFFICIAL_AUX_CLI");
        EXPECT_EQ(env[3]["name"], "PELMOR_HOME");
        home.settings("independent", false);
        // With PATH naming a folder that does not exist, no program can be found through it, and
        // there must be no entry even though the script is in place.
        test::ScopedEnv path("PATH", "/nonexistent");
        fs::current_path(checkout);
        auto without_tool = official_aux_mcp_server_spec();
        fs::current_path(before);
        EXPECT_FALSE(without_tool);
    }

} // namespace
} // namespace pelmor

namespace pelmor {
namespace {

    // The tool server on the MCP SDK, driven by the SDK's own client over stdio.
    nlohmann::json call_official_server(test::AuxHome const& home, std::string const& tool, std::string const& args)
    {
        // The root is two levels above the fixtures folder; the server script is taken from its
        // scripts folder.
        auto root = test::fixtures_dir().parent_path().parent_path();
        // Node runs the client script, which is given the server script, the tool's name and its
        // arguments as JSON text. A fake agent stands in for the CLI that the server would start.
        ChildCommand command { .program = "node",
            .arguments = { (test::fixtures_dir() / "official-aux-mcp-client.mjs").string(),
                (root / "scripts" / "official-aux-mcp.mjs").string(), tool, args },
            .env = { { "OFFICIAL_AUX_HOME", home.official_home().string() }, { "OFFICIAL_AUX_MODEL", "pelmor-2.1" },
                { "OFFICIAL_AUX_CLI", test::fake_agent_tool().string() } } };
        platform::RunOptions options;
        options.time_limit = std::chrono::seconds(90);
        auto ran = run_child(command, options);
        EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_text() : ran.error().message);
        // Unreadable output gives a discarded value and a child that never ran gives null, so the
        // caller can test with is_object instead of catching an exception.
        return ran ? nlohmann::json::parse(ran->stdout_text(), nullptr, false) : nlohmann::json();
    }

    TEST(OfficialAuxMcpServer, ListsTheToolsAndRunsAJobInTheOfficialHome)
    {
        test::AuxHome home;
        auto record = home.dir / "record.json";
        // Both variables are set in this process and pass down through the client and the server
        // to the fake agent, which writes its record to one and prints the text of the other.
        test::ScopedEnv recorded("FAKE_PRINT_RECORD", record.string());
        test::ScopedEnv answer("FAKE_PRINT_OUTPUT", "found it");
        auto searched = call_official_server(home, "web_search", R"({"query":" rust news "})");
        ASSERT_TRUE(searched.is_object());
        EXPECT_EQ(searched["tools"], nlohmann::json::parse(R"(["image_edit","image_gen","image_to_video",
            "reference_to_video","vision_describe","web_search","x_keyword_search","x_semantic_search",
            "x_thread_fetch","x_user_search"])"));
        EXPECT_EQ(searched["result"]["isError"], false);
        EXPECT_EQ(searched["result"]["text"], "found it");
        // The record shows how the agent was started: its environment, arguments and working
        // folder.
        auto run = nlohmann::json::parse(test::read_file(record));
        EXPECT_EQ(run["env"]["PELMOR_HOME"], home.official_home().string());
        EXPECT_EQ(run["args"][4], "pelmor-2.1");
        // The query was sent as " rust news " and must reach the agent's prompt trimmed.
        EXPECT_NE(run["args"][2].get<std::string>().find("- query: rust news"), std::string::npos);
        // The job runs in a folder of its own directly below scratch, not in scratch itself.
        EXPECT_EQ(fs::path(run["cwd"].get<std::string>()).parent_path(), home.official_home() / "scratch");

        // The old record has to go first, or the exists check below would find the one from the
        // search.
        fs::remove(record);
        auto refused = call_official_server(home, "vision_describe", R"({"paths":["/nowhere/x.png"]})");
        EXPECT_EQ(refused["result"]["isError"], true);
        // A missing file comes back as a tool result marked as an error, and the absent record
        // shows that no agent was started for it.
        EXPECT_EQ(refused["result"]["text"], "not a file: /nowhere/x.png");
        EXPECT_FALSE(fs::exists(record));
        // Child processes may take a moment to end, so the count is polled for up to ten seconds
        // instead of being read once.
        EXPECT_TRUE(test::eventually([] { return test::child_process_count() == 0; }, std::chrono::seconds(10)));
    }

} // namespace
} // namespace pelmor
