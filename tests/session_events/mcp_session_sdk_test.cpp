// The MCP servers of a chat, end to end: the application hands the switched-on servers of the
// agent home to a real ACP peer, which connects to them with the MCP SDK's client (the reference
// server-everything over stdio and a protected streamable-HTTP server), answers a prompt with
// their tools and reports AuthRequired on its error output; a switch turned off reaches the live
// agent as a hot swap; after an OAuth sign-in a new chat reaches the protected server's tools.
#include "foundation/settings/settings.hpp"
#include "mcp/mcp_auth_marks.hpp"
#include "mcp/mcp_inject.hpp"
#include "mcp/mcp_tables.hpp"
#include "session_events/dispatch.hpp"
#include "session_events/dispatch_fixture.hpp"
#include "session_manager/connect.hpp"
#include "session_manager/control.hpp"
#include "session_manager/process.hpp"
#include "session_manager/turn.hpp"
#include "session_manager/types.hpp"
#include "agent/acp/requests.hpp"
#include "support/mcp_protected_server.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::Emitted;
    using test::eventually;

    // The agent tool on PATH: the ACP peer's "mcp" scenario for chats, the fake tool for its
    // sub-commands.
    struct McpPeerHome {
        test::TempDir dir;
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", (dir / "app").string() };
        test::ScopedEnv user_home { "HOME", (dir / "user").string() };
        test::ScopedEnv mock { "PELMOR_GUI_ACP", std::nullopt };
        std::optional<test::ScopedEnv> path;

        McpPeerHome()
        {
            auto const bin = dir / "bin";
            test::write_file(bin / "pelmor",
                "#!/bin/sh\ncase \"$1\" in --version) echo 'pelmor 0.9.0';; mcp|inspect) exec '" + test::fake_agent_tool().string()
                    + "' \"$@\";; *) exec node '" + (test::fixtures_dir() / "acp-peer" / "peer.mjs").string() + "' mcp;; esac\n");
            fs::permissions(bin / "pelmor", fs::perms::owner_all);
            auto const* current = std::getenv("PATH");
            path.emplace("PATH", bin.string() + ":" + (current ? current : ""));
            fs::create_directories(dir / "project");
            AppSettings settings;
            EXPECT_TRUE(save_app_settings(settings));
            mcp::invalidate_mcp_caches();
        }
        ~McpPeerHome() { mcp::invalidate_mcp_caches(); }
        std::string project() const { return (dir / "project").string(); }
        fs::path config() const { return dir / "app" / "agent-home" / "config.toml"; }
    };

    std::string streamed_text(Emitted& emitted)
    {
        std::string text;
        for (auto const& payload : emitted.named("session://stream"))
            text += payload.value("text", "");
        return text;
    }

    // Opens a chat in the project, asks for the tools and gives the answer once it names
    // `last`, the server listed last; the agent is stopped afterwards.
    std::string tools_answer_of_a_new_chat(McpPeerHome const& home, std::string_view last)
    {
        Emitted emitted;
        acp::test::IoThread io;
        auto manager = std::make_shared<SessionManager>(io.executor());
        auto connected = io.run(connect_session(manager, home.project(), std::nullopt, std::nullopt));
        EXPECT_TRUE(connected) << connected.error().message;
        if (!connected)
            return {};
        EXPECT_TRUE(io.run(send_prompt(manager, *connected->session_id, "tools?", std::nullopt, std::nullopt)));
        auto const marker = std::string(last) + ":";
        EXPECT_TRUE(eventually([&] { return streamed_text(emitted).find(marker) != std::string::npos; }, std::chrono::seconds(90)));
        auto answer = streamed_text(emitted);
        AgentHandle client;
        {
            auto live = manager->live();
            if (*live)
                client = (*live)->client;
        }
        if (client)
            io.run(stop_process_task(client));
        client.reset();
        EXPECT_TRUE(eventually([] { return running_event_pumps() == 0; }));
        return answer;
    }

    TEST(McpSessionSdk, AfterSignInANewChatListsTheProtectedServersTools)
    {
        McpPeerHome home;
        mcp::test_server::ProtectedMcpServer server;
        ASSERT_TRUE(server.running());
        test::write_file(home.config(), "[mcp_servers.prot]\nurl = \"" + server.mcp_url() + "\"\n");
        install_live_event_dispatcher();
        mcp::install_mcp_session_injection();

        auto started = mcp::begin_mcp_oauth_login("prot");
        ASSERT_TRUE(started) << started.error().message;
        auto page = mcp::test_server::ProtectedMcpServer::consent(started->auth_url);
        ASSERT_TRUE(page) << page.error().message;
        ASSERT_EQ(mcp::test_server::ProtectedMcpServer::wait_for_sign_in("prot"), "success");

        auto answer = tools_answer_of_a_new_chat(home, "prot");
        EXPECT_NE(answer.find("prot: protected_echo"), std::string::npos) << answer;
        acp::set_mcp_server_source({});
        set_agent_event_dispatcher({});
    }

    TEST(McpSessionSdk, ChatGetsTheServersAndTheSwitchHotSwapsThem)
    {
        McpPeerHome home;
        auto const everything
            = test::fixtures_dir() / "mcp-servers" / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
        test::write_file(home.config(),
            "[mcp_servers.every]\ncommand = \"node\"\nargs = [\"" + everything.string()
                + "\"]\n\n[mcp_servers.locked]\nurl = \"http://127.0.0.1:9/mcp\"\n");
        install_live_event_dispatcher();
        mcp::install_mcp_session_injection();
        Emitted emitted;
        acp::test::IoThread io;
        auto manager = std::make_shared<SessionManager>(io.executor());
        auto connected = io.run(connect_session(manager, home.project(), std::nullopt, std::nullopt));
        ASSERT_TRUE(connected) << connected.error().message;
        auto const sid = *connected->session_id;

        ASSERT_TRUE(io.run(send_prompt(manager, sid, "tools?", std::nullopt, std::nullopt)));
        ASSERT_TRUE(eventually([&] { return streamed_text(emitted).find("locked:") != std::string::npos; }, std::chrono::seconds(90)));
        auto first = streamed_text(emitted);
        EXPECT_NE(first.find("every: echo"), std::string::npos) << first;
        EXPECT_NE(first.find("locked: unavailable"), std::string::npos) << first;

        // Switched off: the live agent's list is swapped and the next answer lacks the tools.
        ASSERT_TRUE(mcp::set_mcp_server_enabled("every", false));
        EXPECT_NE(test::read_file(home.config()).find("enabled = false"), std::string::npos);
        io.run(update_mcp_servers_live(manager));
        EXPECT_FALSE(emitted.named("session://mcp_hot_updated").empty());
        emitted.clear();
        ASSERT_TRUE(eventually([&] {
            auto live = manager->live();
            return *live && !runtime_is_busy(**live);
        }));
        ASSERT_TRUE(io.run(send_prompt(manager, sid, "tools again?", std::nullopt, std::nullopt)));
        ASSERT_TRUE(eventually([&] { return streamed_text(emitted).find("locked:") != std::string::npos; }, std::chrono::seconds(90)));
        EXPECT_EQ(streamed_text(emitted).find("every:"), std::string::npos) << streamed_text(emitted);
        AgentHandle client;
        {
            auto live = manager->live();
            if (*live)
                client = (*live)->client;
        }
        if (client)
            io.run(stop_process_task(client));
        client.reset();
        EXPECT_TRUE(eventually([] { return running_event_pumps() == 0; }));
        acp::set_mcp_server_source({});
        set_agent_event_dispatcher({});
    }

} // namespace
} // namespace pelmor
