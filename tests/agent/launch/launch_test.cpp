/*
 * Tests for starting the agent program: choosing between the product and the legacy child,
 * building its arguments and environment, and running it. The first group works without a process:
 * it feeds paths, versions and settings to functions such as build_agent_command and inspects the
 * result. The later tests start a fake agent through spawn_agent_transport, which reports in its
 * initialize answer the arguments, environment and folder it was given. They steer it with scoped
 * environment variables, which have to be set before the spawn, and they keep its files in
 * temporary homes.
 */
#include "agent/launch/launch.hpp"

#include "agent/acp/requests.hpp"
#include "foundation/child_env/proxy_apply.hpp"
#include "foundation/settings/settings.hpp"
#include "support/acp_harness.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sys/wait.h>

namespace pelmor::acp::test {
namespace {

    using nlohmann::json;
    using pelmor::test::ScopedEnv;
    using pelmor::test::TempDir;

    // Inputs that lead to the legacy child, since the program lies under a .dovu folder, with a
    // version recent enough for the newer flags. A test changes just the field it is about.
    CommandInputs base_inputs()
    {
        CommandInputs in;
        in.cli_path = "/opt/tools/.dovu/bin/agent";
        in.session_data_mode = "independent";
        in.version_text = "0.2.120";
        in.agent_home = "/home/u/agent-home";
        in.app_home_env = "/home/u";
        in.user_home = "/home/u";
        return in;
    }

    // Looks for the flag directly followed by the value, at any position. The bound is written as
    // i + 1 so that an empty list does not wrap around.
    bool has_pair(std::vector<std::string> const& args, std::string const& flag, std::string const& value)
    {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == flag && args[i + 1] == value)
                return true;
        return false;
    }

    bool has(std::vector<std::string> const& args, std::string const& flag)
    {
        return std::find(args.begin(), args.end(), flag) != args.end();
    }

    // The last change of a name wins, as it would when the changes are applied in order. No change
    // at all gives nothing.
    std::optional<std::string> env_of(AgentCommand const& cmd, std::string const& name)
    {
        std::optional<std::string> value;
        for (auto const& change : cmd.env)
            if (change.name == name)
                value = change.value;
        return value;
    }

    // One row for both questions: which child the path and version select, and with which message
    // the version is refused, if it is.
    struct ModeCase {
        char const* name;
        char const* path;
        std::optional<std::string> version;
        ChildMode mode;
        std::optional<std::string> refusal;
    };

    TEST(AcpClientLaunch, ChildModeAndVersionGateByTable)
    {
        // The path decides first: a .dovu folder means legacy even without a version, and a file
        // named PELMOR.cmd means product even when the version says dovu. Otherwise the word in
        // the version text decides, and then the bare number: 0.2.120 and 1.0.3 are legacy, while
        // 1.1.0, 0.0.9 and 9.0.0 are product, as is no version.
        ModeCase const cases[] = {
            { "dovu_home_no_version", "/x/.dovu/bin/agent", std::nullopt, ChildMode::legacy, std::nullopt },
            { "pelmor_cmd_any_version", "/x/bin/PELMOR.cmd", "dovu 0.1.0", ChildMode::product, std::nullopt },
            { "family_word_too_old", "/x/bin/agent", "dovu 0.2.111", ChildMode::legacy,
                "Pelmor CLI 0.2.111 is older than the required 0.2.112" },
            { "bare_0_2_120", "/x/bin/agent", "0.2.120", ChildMode::legacy, std::nullopt },
            { "1_0_3", "/x/bin/agent", "1.0.3", ChildMode::legacy, std::nullopt },
            { "1_1_0", "/x/bin/agent", "1.1.0", ChildMode::product, std::nullopt },
            { "0_0_9", "/x/bin/agent", "0.0.9", ChildMode::product, std::nullopt },
            { "9_0_0", "/x/bin/agent", "9.0.0", ChildMode::product, std::nullopt },
            { "product_word", "/x/bin/agent", "pelmor 0.1.0", ChildMode::product, std::nullopt },
            { "no_version", "/x/bin/agent", std::nullopt, ChildMode::product, std::nullopt },
        };
        for (auto const& c : cases) {
            EXPECT_EQ(choose_child_mode(c.path, c.version), c.mode) << c.name;
            // The minimum version is a matter for legacy children alone, so "pelmor 0.1.0" is not
            // held against it. A legacy child of unknown version is let through.
            auto gate = c.mode == ChildMode::legacy ? legacy_version_gate(c.version) : std::nullopt;
            EXPECT_EQ(gate ? std::optional(gate->message) : std::nullopt, c.refusal) << c.name;
        }
    }

    TEST(AcpClientLaunch, ProductModeArgumentsAndEnvironment)
    {
        auto in = base_inputs();
        in.cli_path = "/x/bin/pelmor";
        in.model = "pelmor-2.1";
        // Set to show that the product child gets no sandbox variable from it. The model likewise
        // appears in the log line but not among the arguments.
        in.options.sandbox_profile = "strict";
        auto cmd = build_agent_command(in);
        EXPECT_EQ(cmd.args, (std::vector<std::string> { "acp", "--execute", "--inprocess" }));
        EXPECT_EQ(env_of(cmd, "PELMOR_ACP_EXECUTE"), "1");
        EXPECT_EQ(env_of(cmd, "PELMOR_ACP_EXECUTE_MODE"), "inprocess");
        EXPECT_EQ(env_of(cmd, "PELMOR_CONFIG_DIR"), "/home/u/agent-home");
        EXPECT_EQ(env_of(cmd, "PELMOR_HOME"), "/home/u/agent-home");
        EXPECT_EQ(env_of(cmd, "DOVU_CLAUDE_MCPS_ENABLED"), "false");
        EXPECT_FALSE(env_of(cmd, "PELMOR_SANDBOX"));
        // HOME is left alone because the inputs already carry one; the last row of the legacy
        // table covers the empty case.
        EXPECT_FALSE(env_of(cmd, "HOME"));
        EXPECT_NE(cmd.log_line.find("model=Some(\"pelmor-2.1\")"), std::string::npos);
        EXPECT_TRUE(cmd.log_line.starts_with("acp: spawn transport=product-acp-execute "));
    }

    TEST(AcpClientLaunch, LegacyArgumentTable)
    {
        // Each row changes the base inputs in set and examines the finished command in check.
        struct Case {
            char const* name;
            std::function<void(CommandInputs&)> set;
            std::function<void(AgentCommand const&)> check;
        };
        Case const cases[] = {
            { "turns_capped", [](auto& in) { in.settings.max_agent_turns = 500; },
                [](auto& c) { EXPECT_TRUE(has_pair(c.args, "--max-turns", "200")); } },
            { "turns_zero", [](auto& in) { in.settings.max_agent_turns = 0; },
                [](auto& c) { EXPECT_FALSE(has(c.args, "--max-turns")); } },
            { "option_turns_zero_falls_back",
                [](auto& in) {
                    // Zero in the options does not mean "no limit" here: it passes the decision on
                    // to the settings, which give 7. Zero in the settings, with nothing else set,
                    // drops the flag, as the row above shows.
                    in.options.max_turns = 0;
                    in.settings.max_agent_turns = 7;
                },
                [](auto& c) { EXPECT_TRUE(has_pair(c.args, "--max-turns", "7")); } },
            { "agent_default_skipped", [](auto& in) { in.settings.preferred_agent = "  DeFault "; },
                [](auto& c) { EXPECT_FALSE(has(c.args, "--agent")); } },
            { "agent_reviewer", [](auto& in) { in.settings.preferred_agent = " reviewer "; },
                [](auto& c) { EXPECT_TRUE(has_pair(c.args, "--agent", "reviewer")); } },
            { "effort_high", [](auto& in) { in.options.effort = "high"; },
                [](auto& c) { EXPECT_TRUE(has_pair(c.args, "--reasoning-effort", "high")); } },
            { "effort_blank_inside", [](auto& in) { in.options.effort = "very high"; },
                [](auto& c) { EXPECT_FALSE(has(c.args, "--reasoning-effort")); } },
            { "effort_hyphen_first", [](auto& in) { in.options.effort = "-x"; },
                [](auto& c) { EXPECT_FALSE(has(c.args, "--reasoning-effort")); } },
            { "effort_65_chars", [](auto& in) { in.options.effort = std::string(65, 'a'); },
                [](auto& c) { EXPECT_FALSE(has(c.args, "--reasoning-effort")); } },
            { "always_approve", [](auto& in) { in.options.permission_policy = "always-approve"; },
                [](auto& c) {
                    // Approving everything takes both the permission mode and a flag of its own.
                    EXPECT_TRUE(has_pair(c.args, "--permission-mode", "bypassPermissions"));
                    EXPECT_TRUE(has(c.args, "--always-approve"));
                } },
            { "allow_once_default", [](auto& in) { in.options.permission_policy = "allow_once"; },
                [](auto& c) { EXPECT_TRUE(has_pair(c.args, "--permission-mode", "default")); } },
            { "ask_plan",
                [](auto& in) {
                    // The mode is trimmed and compared without regard to case. With the "ask"
                    // policy, plan mode decides the permission mode.
                    in.options.permission_policy = "ask";
                    in.options.mode = " PLAN ";
                },
                [](auto& c) { EXPECT_TRUE(has_pair(c.args, "--permission-mode", "plan")); } },
            { "yolo_plan",
                [](auto& in) {
                    // Here the policy wins over plan mode, the reverse of the row above.
                    in.options.permission_policy = "yolo";
                    in.options.mode = "plan";
                },
                [](auto& c) { EXPECT_TRUE(has_pair(c.args, "--permission-mode", "bypassPermissions")); } },
            { "sandbox_off", [](auto& in) { in.settings.sandbox_profile = "OFF"; },
                [](auto& c) {
                    // Switching the sandbox off means leaving out both the flag and the variable,
                    // rather than passing "off" on.
                    EXPECT_FALSE(has(c.args, "--sandbox"));
                    EXPECT_FALSE(env_of(c, "PELMOR_SANDBOX"));
                } },
            { "sandbox_strict", [](auto& in) { in.options.sandbox_profile = " Strict "; },
                [](auto& c) {
                    // The profile reaches the child twice, as an argument and as a variable, in
                    // the same trimmed lower-case form.
                    EXPECT_TRUE(has_pair(c.args, "--sandbox", "strict"));
                    EXPECT_EQ(env_of(c, "PELMOR_SANDBOX"), "strict");
                } },
            { "tools_unique",
                [](auto& in) {
                    // Entries may hold several names separated by commas. "read" repeats "Read"
                    // apart from case and is dropped, and so is the blank entry, which leaves
                    // "Read,Write".
                    in.settings.allowed_tools = { "Read, Write", "read", " " };
                },
                [](auto& c) { EXPECT_TRUE(has_pair(c.args, "--tools", "Read,Write")); } },
            { "plugin_dirs",
                [](auto& in) {
                    in.options.plugin_dirs = { "a", " a ", "A" };
                },
                [](auto& c) {
                    // Folders are compared with regard to case, unlike tool names: " a " is a
                    // repeat of "a" once trimmed, but "A" is a folder of its own. Each gets a flag
                    // of its own.
                    EXPECT_EQ(std::count(c.args.begin(), c.args.end(), "--plugin-dir"), 2);
                    EXPECT_TRUE(has_pair(c.args, "--plugin-dir", "a"));
                    EXPECT_TRUE(has_pair(c.args, "--plugin-dir", "A"));
                } },
            { "order_and_ends", [](auto& in) { in.model = "m1"; },
                [](auto& c) {
                    // Position matters here: the update switch comes before the word "agent", the
                    // model after it, and the transport word "stdio" last.
                    EXPECT_EQ(c.args.front(), "--no-auto-update");
                    EXPECT_EQ(c.args.back(), "stdio");
                    auto agent = std::find(c.args.begin(), c.args.end(), "agent");
                    auto model = std::find(c.args.begin(), c.args.end(), "--model");
                    EXPECT_LT(agent, model);
                    EXPECT_TRUE(has_pair(c.args, "--compaction-mode", "summary"));
                    EXPECT_EQ(env_of(c, "PELMOR_MEMORY"), "0");
                    EXPECT_EQ(env_of(c, "DOVU_TWO_PASS_COMPACTION"), "0");
                } },
            { "old_version_no_new_flags", [](auto& in) { in.version_text = "dovu 0.2.115"; },
                [](auto& c) {
                    // Version 0.2.115 passes the minimum of 0.2.112 but is still too old for the
                    // compaction settings, which 0.2.120 gets. The sandbox flag does not depend on
                    // that difference.
                    EXPECT_FALSE(has(c.args, "--compaction-mode"));
                    EXPECT_FALSE(env_of(c, "DOVU_TWO_PASS_COMPACTION"));
                    EXPECT_TRUE(has(c.args, "--sandbox"));
                } },
            { "unknown_version", [](auto& in) { in.version_text = std::nullopt; },
                [](auto& c) {
                    // Without a version the compaction flag is held back, as for an old one, but
                    // the snapshot variable is still set to "0". The sandbox falls back to
                    // "workspace" as nothing else was chosen.
                    EXPECT_FALSE(has(c.args, "--compaction-mode"));
                    EXPECT_EQ(env_of(c, "DOVU_SUBAGENT_WORKTREE_SNAPSHOT"), "0");
                    EXPECT_TRUE(has_pair(c.args, "--sandbox", "workspace"));
                } },
            { "home_set_when_missing", [](auto& in) { in.app_home_env = ""; },
                [](auto& c) { EXPECT_EQ(env_of(c, "HOME"), "/home/u"); } },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            // Built anew for each row, so that no change carries over to the next.
            auto in = base_inputs();
            c.set(in);
            auto cmd = build_agent_command(in);
            // The checks are about legacy arguments; a row that slipped into product mode would be
            // measured against the wrong command, so the test stops there.
            ASSERT_EQ(cmd.mode, ChildMode::legacy);
            c.check(cmd);
        }
    }

    TEST(AcpClientLaunch, SmallRules)
    {
        // The first spelling of a name is kept, and the order of first appearance as well.
        EXPECT_EQ(
            split_comma_list_unique({ "Read, Write", "read", " " }), (std::vector<std::string> { "Read", "Write" }));
        // The first key is trimmed and equals the current id, so nothing has changed and the
        // second key is not consulted. In the next check the first key holds a number, so the
        // second one counts.
        EXPECT_EQ(
            changed_session_id(json { { "sessionId", " abc " }, { "newSessionId", "zzz" } }, "abc"), std::nullopt);
        EXPECT_EQ(changed_session_id(json { { "sessionId", 5 }, { "newSessionId", "xyz" } }, "abc"), "xyz");
        // The library keeps object keys sorted by default, which is why "id" comes before
        // "jsonrpc" in the expected text.
        EXPECT_EQ(
            jsonrpc_result_message(7, json { { "a", 1 } }).dump(), R"({"id":7,"jsonrpc":"2.0","result":{"a":1}})");
        {
            // Each value has a block of its own, so its scope ends before the next one begins.
            // Case is ignored, but the blank in front of the second value is not trimmed away.
            ScopedEnv mock("PELMOR_GUI_ACP", "MOCK");
            EXPECT_TRUE(mock_acp_enabled());
        }
        {
            ScopedEnv mock("PELMOR_GUI_ACP", " mock");
            EXPECT_FALSE(mock_acp_enabled());
        }
    }

    TEST(AcpClientLaunch, ServerAddressTable)
    {
        struct Case {
            char const* text;
            std::optional<AcpServerAddress> address;
            char const* error;
        };
        // A scheme in any case and a user part are dropped, but a path after the port is refused.
        // An IPv6 host needs its brackets, since in "::1:9000" nothing tells the port from the
        // address. The port has to be plain digits from 1 to 65535: 0, 65536 and "+80" all fail.
        // Blanks around the whole text are ignored, while one inside the host is an error.
        Case const cases[] = {
            { "WSS://user@host.example:443", AcpServerAddress { "host.example", 443 }, "" },
            { "http://host:80/path", std::nullopt, "not a host:port address" },
            { "[::1]:9000", AcpServerAddress { "::1", 9000 }, "" },
            { "[::1]", std::nullopt, "missing port" },
            { "[]:80", std::nullopt, "empty host" },
            { "::1:9000", std::nullopt, "not a host:port address" },
            { "host:", std::nullopt, "missing port" },
            { "host:0", std::nullopt, "invalid port" },
            { "host:65536", std::nullopt, "invalid port" },
            { "host:+80", std::nullopt, "invalid port" },
            { "host:123456", std::nullopt, "invalid port" },
            { "ho st:80", std::nullopt, "invalid host" },
            { "tcp://", std::nullopt, "empty address" },
            { " 127.0.0.1:7000 ", AcpServerAddress { "127.0.0.1", 7000 }, "" },
        };
        for (auto const& c : cases) {
            auto parsed = parse_acp_server_address(c.text);
            // The error column is read just for rows without an address.
            if (c.address) {
                ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
                EXPECT_EQ(*parsed, *c.address) << c.text;
            } else {
                ASSERT_FALSE(parsed) << c.text;
                EXPECT_EQ(parsed.error().message, c.error) << c.text;
            }
        }
        // The opposite direction of parsing: an address with colons gets its brackets back, a
        // plain name stays bare.
        EXPECT_EQ(format_host_port("::1", 9000), "[::1]:9000");
        EXPECT_EQ(format_host_port("example.com", 80), "example.com:80");
    }

    TEST(AcpClientLaunch, ProductChildGetsItsArgumentsAndEnvironmentAndIsReaped)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        ScopedEnv mode("FAKE_AGENT_MODE", "acp");
        // Clears the variable that mock_acp_enabled reads, so that a value from the surrounding
        // shell has no say in this test.
        ScopedEnv server("PELMOR_GUI_ACP", std::nullopt);
        // Taken before anything is started, as the figure to return to at the end.
        auto fds_before = open_channel_descriptor_count();
        int pid = 0;
        {
            // The block ends the thread, the client and the event channel before the final checks;
            // while they live, their descriptors would still be counted.
            IoThread io;
            auto launched = spawn_agent_transport(io.executor(), pelmor::test::fake_agent_tool(), home.path(), "independent", {});
            ASSERT_TRUE(launched) << launched.error().message;
            auto& [client, events] = *launched;
            auto result = io.run(acp_initialize_and_authenticate(client));
            ASSERT_TRUE(result) << result.error().message;
            // The fake agent's own account of how it was started, so these checks cover what
            // really arrived in the child and not just what was prepared.
            auto launch = (*result)["_meta"]["launch"];
            EXPECT_EQ(launch["argv"], json::array({ "acp", "--execute", "--inprocess" }));
            EXPECT_EQ(launch["env"]["PELMOR_ACP_EXECUTE"], "1");
            EXPECT_EQ(launch["env"]["PELMOR_ACP_EXECUTE_MODE"], "inprocess");
            EXPECT_EQ(launch["env"]["PELMOR_HOME"], (home.path() / "agent-home").string());
            EXPECT_EQ(launch["env"]["PELMOR_CONFIG_DIR"], (home.path() / "agent-home").string());
            EXPECT_EQ(launch["env"]["DOVU_CURSOR_MCPS_ENABLED"], "false");
            // The temporary folder may be reached through a link, so the expected path is resolved
            // before the comparison.
            EXPECT_EQ(launch["cwd"], std::filesystem::canonical(home.path()).string());
            pid = 0;
            io.run(client->kill_agent_process());
            auto exited = events.receive_for(std::chrono::seconds(10));
            // Other events may be queued ahead of the exit and are skipped. Each wait lasts at
            // most ten seconds, and running out leaves the result empty, which the assertion below
            // turns into a failure.
            while (exited && !std::holds_alternative<event::AgentExited>(exited->event))
                exited = events.receive_for(std::chrono::seconds(10));
            ASSERT_TRUE(exited);
            client.reset();
        }
        (void)pid;
        // Asking for any child gives -1 with ECHILD just when none is left: a running one would
        // give 0 and an unreaped one its id. This holds for the whole test process, so a child
        // left by an earlier test would show here too. The error number is read right afterwards,
        // before another call can change it.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(open_channel_descriptor_count(), fds_before);
    }

    // Every start writes the switches the agent reads at start into its home's config.toml,
    // keeping what else the file holds; the shared home (the user's own) is never written.
    TEST(AcpClientLaunch, EveryStartMirrorsTheSwitchesIntoTheAgentHome)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        // The shared mode works with the user's own home, so HOME is moved into the temporary
        // folder and the real one is kept out of the test.
        ScopedEnv user_home("HOME", (home.path() / "user").string());
        ScopedEnv mode("FAKE_AGENT_MODE", "acp");
        ScopedEnv server("PELMOR_GUI_ACP", std::nullopt);
        AppSettings settings;
        settings.todo_gate_enabled = true;
        // Zero is not taken over as it stands; the file is expected to hold 3.
        settings.todo_gate_max_fires_per_prompt = 0;
        settings.subagent_worktree_snapshot_enabled = true;
        settings.auto_wake_enabled = false;
        settings.two_pass_compaction_enabled = true;
        // Saved after the home variable is set, so that it lands in the temporary home, and before
        // the starts that read it.
        ASSERT_TRUE(save_app_settings(settings));
        auto const config = home.path() / "agent-home" / "config.toml";
        std::filesystem::create_directories(config.parent_path());
        // The file already holds a comment, one of the switches with the opposite value, and a
        // table. In TOML a key after a table header belongs to that table, so new switches have to
        // go in above [ui].
        pelmor::test::write_file(config, "# mine\nauto_wake_enabled = true\n\n[ui]\nx = 1\n");

        // Both modes run against the same home, and the file is read after the second, so the
        // expected text has to survive the shared start as well.
        for (auto const* data_mode : { "independent", "shared" }) {
            IoThread io;
            auto launched = spawn_agent_transport(io.executor(), pelmor::test::fake_agent_tool(), home.path(), data_mode, {});
            ASSERT_TRUE(launched) << launched.error().message;
            auto& [client, events] = *launched;
            io.run(client->kill_agent_process());
            auto exited = events.receive_for(std::chrono::seconds(10));
            while (exited && !std::holds_alternative<event::AgentExited>(exited->event))
                exited = events.receive_for(std::chrono::seconds(10));
            client.reset();
        }
        // (Sections the launch writes for its own reasons may follow.)
        auto const written = pelmor::test::read_file(config);
        // The existing switch is changed in place under its comment, the others follow it, and the
        // [ui] table stays intact.
        EXPECT_TRUE(written.starts_with(
            "# mine\nauto_wake_enabled = false\ntodo_gate_enabled = true\ntodo_gate_max_fires_per_prompt = 3\n"
            "subagent_worktree_snapshot_enabled = true\ntwo_pass_compaction_enabled = true\n\n[ui]\nx = 1\n"))
            << written;
        // The user folder may never have been created. With an error code the iterator then comes
        // out as the end instead of throwing, and the loop has nothing to do.
        std::error_code ignored;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(home.path() / "user", ignored))
            EXPECT_NE(entry.path().filename(), "config.toml") << entry.path();
    }

    TEST(AcpClientLaunch, LegacyChildFromADovuFolder)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        ScopedEnv mode("FAKE_AGENT_MODE", "acp");
        ScopedEnv version("FAKE_AGENT_VERSION", "dovu 0.2.120");
        auto tool = home.path() / ".dovu" / "bin" / "agent";
        std::filesystem::create_directories(tool.parent_path());
        // The link puts the fake agent below a .dovu folder, and it is this path that makes the
        // child a legacy one.
        std::filesystem::create_symlink(pelmor::test::fake_agent_tool(), tool);
        IoThread io;
        AgentLaunchOptions options;
        options.model = "m1";
        // The policy "yolo" has to arrive as the same two arguments as "always-approve" in the
        // table above.
        options.permission_policy = "yolo";
        auto launched = spawn_agent_transport(io.executor(), tool, home.path(), "independent", options);
        ASSERT_TRUE(launched) << launched.error().message;
        auto result = io.run(acp_initialize_and_authenticate(launched->first));
        ASSERT_TRUE(result) << result.error().message;
        auto launch = (*result)["_meta"]["launch"];
        auto argv = launch["argv"].get<std::vector<std::string>>();
        EXPECT_EQ(argv.front(), "--no-auto-update");
        EXPECT_EQ(argv.back(), "stdio");
        EXPECT_TRUE(has_pair(argv, "--permission-mode", "bypassPermissions"));
        EXPECT_TRUE(has(argv, "--always-approve"));
        EXPECT_TRUE(has_pair(argv, "--model", "m1"));
        EXPECT_TRUE(has_pair(argv, "--sandbox", "workspace"));
        // No profile was chosen in the options, so the default reaches the running child both as
        // an argument and as a variable.
        EXPECT_EQ(launch["env"]["PELMOR_SANDBOX"], "workspace");
        EXPECT_EQ(launch["env"]["PELMOR_COMPACTION_MODE"], "summary");
        EXPECT_EQ(launch["env"]["PELMOR_MEMORY"], "0");
        // The product child's switch has to be absent: the two kinds of child do not share it.
        EXPECT_FALSE(launch["env"].contains("PELMOR_ACP_EXECUTE"));
        io.run(launched->first->kill_agent_process());
    }

    TEST(AcpClientLaunch, MissingCliAndTooOldLegacyToolAreRefused)
    {
        TempDir home;
        ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        IoThread io;
        // Nothing exists at this path, and the error names it in full.
        auto missing = spawn_agent_transport(io.executor(), home.path() / "nope", home.path(), "independent", {});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code, SessionErrorCode::cli_not_found);
        EXPECT_EQ(missing.error().message, "CLI not found: " + (home.path() / "nope").string());

        ScopedEnv mode("FAKE_AGENT_MODE", "acp");
        // One step below the required 0.2.112, so this covers the edge of the rule.
        ScopedEnv version("FAKE_AGENT_VERSION", "dovu 0.2.111");
        // Here the program lies directly in .dovu, without a bin folder between, and still counts
        // as legacy; otherwise the version would not be held against the minimum.
        auto tool = home.path() / ".dovu" / "agent";
        std::filesystem::create_directories(tool.parent_path());
        std::filesystem::create_symlink(pelmor::test::fake_agent_tool(), tool);
        auto old = spawn_agent_transport(io.executor(), tool, home.path(), "independent", {});
        ASSERT_FALSE(old);
        EXPECT_EQ(old.error().code, SessionErrorCode::cli_too_old);
        EXPECT_EQ(old.error().message, "Pelmor CLI 0.2.111 is older than the required 0.2.112");
    }

} // namespace
} // namespace pelmor::acp::test
