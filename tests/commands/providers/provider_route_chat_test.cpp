// A chat turn proves the route: the agent tool (the fake tool's provider_route mode, a real
// child) reads the agent home's config.toml and streams its reply from the provider the
// route names, here a loopback provider on HTTPS.
#include "commands/command_call.hpp"
#include "commands/live_chat.hpp"
#include "foundation/secrets/secret_store.hpp"
#include "session_manager/turn.hpp"
#include "support/event_recorder.hpp"
#include "support/live_events.hpp"
#include "support/standin.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using json = nlohmann::json;

    // Installs a shell script named pelmor and returns a PATH with its directory in front. The
    // script answers --version itself and hands all other calls to the fake tool under node,
    // setting the mode for that process alone. The old PATH is kept behind it because sh must
    // still find node there. With exec, node replaces the shell, so the process the manager
    // started is the agent itself.
    std::string install_route_tool(fs::path const& bin_dir)
    {
        test::write_file(bin_dir / "pelmor",
            "#!/bin/sh\ncase \"$1\" in --version) echo 'pelmor 0.9.0';; *) FAKE_AGENT_MODE=provider_route exec node '"
                + test::fake_agent_tool().string() + "' \"$@\";; esac\n");
        // Without the execute bit the script could not be started from PATH.
        fs::permissions(bin_dir / "pelmor", fs::perms::owner_all);
        auto const* path = std::getenv("PATH");
        return bin_dir.string() + ":" + (path ? path : "");
    }

    struct ProviderRouteChat : ::testing::Test {
        test::TempDir root;
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", (root / "app").string() };
        test::ScopedEnv cli_home { "PELMOR_HOME", std::nullopt };
        test::ScopedEnv user { "HOME", (root / "user").string() };
        test::ScopedEnv profile { "USERPROFILE", std::nullopt };
        test::ScopedEnv bus { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus" };
        test::ScopedEnv no_proxy { "NO_PROXY", "127.0.0.1" };
        // Unset so that the environment does not select the built-in mock agent; the turn has to
        // go through a real child process.
        test::ScopedEnv acp { "PELMOR_GUI_ACP", std::nullopt };
        test::Standin provider { { "model_provider" } };
        // The provider is contacted by the node child and not by the application, so the
        // certificate authority is passed in the variable node reads at startup.
        test::ScopedEnv node_ca { "NODE_EXTRA_CA_CERTS", provider.ca_file().string() };
        // The old PATH is read while this initialiser runs, before the variable is replaced, and
        // is restored when the fixture goes.
        test::ScopedEnv path { "PATH", install_route_tool(root / "bin") };
        test::LiveEventDispatcher dispatcher;
        AppHandle app;

        ProviderRouteChat()
        {
            clear_secrets_cache();
            app.session_manager = std::make_shared<SessionManager>();
        }
        // The agents are stopped while the provider, the PATH and the dispatcher still exist,
        // since members are destroyed after this body. Waiting for the event pumps keeps them from
        // delivering into a dispatcher that is gone.
        ~ProviderRouteChat() override
        {
            test::run_on_runtime(recycle_all_agents(app.session_manager, "test_end"));
            EXPECT_TRUE(test::eventually([] { return running_event_pumps() == 0; }));
            clear_secrets_cache();
        }

        json ok(std::string name, json payload) { return test::call_ok(app, std::move(name), Payload(std::move(payload))); }

        // One turn of a new live chat; the text the agent streamed back.
        std::string turn(test::EventRecorder& events)
        {
            // A new chat is made and connected for each turn, so the agent starts with the route
            // in force at that moment.
            auto chat = ok("session_create", json::object())["id"].get<std::string>();
            EXPECT_TRUE(test::connect_live_chat(app, chat));
            // Taken before the prompt is sent: later would risk missing the first pieces, and no
            // mark at all would mix in the text of an earlier turn.
            auto const from = events.mark();
            auto sent = test::run_on_runtime(send_prompt(app.session_manager, chat, "hello", std::nullopt, std::nullopt));
            EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
            EXPECT_TRUE(test::eventually([&] { return test::turn_over(app.session_manager); }, std::chrono::seconds(30)));
            std::string text;
            // The predicate does double duty: it appends the text of each event it is shown and
            // ends the wait at the one marked done. Events without text add nothing.
            events.wait_for(
                "session://stream",
                [&](json const& e) {
                    text += e.value("text", "");
                    return e.value("done", false);
                },
                from);
            return text;
        }
    };

    TEST_F(ProviderRouteChat, TheNextTurnGoesToTheActivatedProviderAndBack)
    {
        ASSERT_TRUE(provider.running());
        test::EventRecorder events;
        // With setAsDefault, storing and activating happen in one call, and the changed route
        // recycles the agents.
        auto view = ok("providers_upsert", { { "id", "deepseek" }, { "model", "deepseek-chat" },
            { "baseUrl", provider.origin() + "/v1" }, { "apiKey", "sk-good-route" }, { "setAsDefault", true } });
        EXPECT_EQ(view["activeProviderId"], "deepseek");
        auto recycled = events.wait_for("session://agents_recycled");
        EXPECT_EQ(recycled["reason"], "provider_route");

        // Empties the request record, so the one request found below belongs to the chat turn.
        ASSERT_TRUE(provider.reset());
        auto streamed = turn(events);
        EXPECT_NE(streamed.find("Hello from deepseek-chat via the stand-in."), std::string::npos) << streamed;
        auto requests = provider.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
        EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-good-route");
        EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>())["model"], "deepseek-chat");

        // "Official Pelmor" again: the agents are recycled and the next turn sends nothing out.
        auto const mark = events.mark();
        EXPECT_EQ(ok("providers_activate", { { "source", "official" } })["activeSource"], "official");
        EXPECT_EQ(events.wait_for("session://agents_recycled", {}, mark)["reason"], "provider_route");
        // Without this the first turn's request would still be on record, and the check for no
        // requests could not tell the two turns apart.
        ASSERT_TRUE(provider.reset());
        EXPECT_NE(turn(events).find("official route"), std::string::npos);
        EXPECT_TRUE(provider.requests().empty());
    }

} // namespace
} // namespace pelmor
