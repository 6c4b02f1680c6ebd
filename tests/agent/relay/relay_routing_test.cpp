/*
 * Checks how a provider's base URL is turned into a URL on the local relay, first one call at a
 * time and then as a rewrite of a whole config.toml. A resolved URL has two parts: the base URL a
 * client should use and, if the provider goes through the relay, the upstream the relay must
 * forward to. The table cases write a config into a temporary home, run the repair and compare the
 * file it leaves behind. Each case starts by installing the relay as port source, because relayed
 * URLs carry the port the relay really listens on.
 */
#include "agent/config/provider_tables.hpp"
#include "agent/config/providers.hpp"
#include "relay_stream_proxy/relay_routing.hpp"
#include "relay_stream_proxy/relay_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <toml++/toml.h>

#include <gtest/gtest.h>

namespace pelmor::relay {
namespace {

    // The provider tables' relay URL rules, with the relay as their port source.
    TEST(RelayUrls, ResolveRelaysOnlyTheGateway)
    {
        install_relay_port_source();
        // Another host keeps its own address: the trailing slash goes, "/v1" is added for
        // chat_completions, and the missing upstream says that nothing is relayed.
        auto other = resolve_relay_base_url("ds", "https://api.deepseek.com/", "chat_completions", false);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->base_url, "https://api.deepseek.com/v1");
        EXPECT_FALSE(other->upstream);
        // Slashes around the id are dropped before it goes into the relay URL, so "/zen/" becomes
        // "zen"; the upstream gets the same slash and "/v1" treatment as above.
        auto gateway = resolve_relay_base_url("/zen/", "https://opencode.ai/zen/", "chat_completions", false);
        ASSERT_TRUE(gateway) << gateway.error().message;
        EXPECT_EQ(gateway->base_url, relay_url_for(relay_proxy_port(), "zen"));
        EXPECT_EQ(gateway->upstream, "https://opencode.ai/zen/v1");
        // With the full-path flag the URL is already the whole endpoint, so only its last slash is
        // trimmed and no "/v1" is added.
        auto full = resolve_relay_base_url("z", "https://opencode.ai/zen/v1/chat/completions/", "", true);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->upstream, "https://opencode.ai/zen/v1/chat/completions");
        // A backend name the rules don't recognise gets no "/v1", but the host alone still decides
        // that it is relayed.
        auto odd = resolve_relay_base_url("z", "https://opencode.ai/zen", "grpc", false);
        ASSERT_TRUE(odd);
        EXPECT_EQ(odd->upstream, "https://opencode.ai/zen");
        // Already a relay URL: not relayed again.
        auto relayed = resolve_relay_base_url("z", "http://localhost:1/r/z/opencode.ai", "", false);
        ASSERT_TRUE(relayed);
        EXPECT_FALSE(relayed->upstream);
    }

    // The gateway host comes from the environment when set there; the public host is then an
    // ordinary provider, and an empty or blank setting keeps the public one.
    TEST(RelayUrls, GatewayHostFromTheEnvironment)
    {
        install_relay_port_source();
        {
            // The surrounding spaces and the capitals must not matter: the host reads back as
            // "gateway.test". The inner block ends this setting before the empty one is tried.
            test::ScopedEnv gateway_env { "PELMOR_GUI_GATEWAY_HOST", " Gateway.Test " };
            EXPECT_EQ(gateway_api_host(), "gateway.test");
            // The host matches although the URL has a port; the port stays in the upstream, and a
            // path already ending in "/v1" is not given a second one.
            auto moved = resolve_relay_base_url("gw", "https://gateway.test:8443/v1", "chat_completions", false);
            ASSERT_TRUE(moved) << moved.error().message;
            EXPECT_EQ(moved->base_url, relay_url_for(relay_proxy_port(), "gw"));
            EXPECT_EQ(moved->upstream, "https://gateway.test:8443/v1");
            auto public_host = resolve_relay_base_url("oc", "https://opencode.ai/v1", "chat_completions", false);
            ASSERT_TRUE(public_host);
            EXPECT_FALSE(public_host->upstream);
        }
        test::ScopedEnv empty_env { "PELMOR_GUI_GATEWAY_HOST", "" };
        EXPECT_EQ(gateway_api_host(), "opencode.ai");
        // Set on top of the empty value. Locals are destroyed in reverse order, so the two
        // settings unwind from the inside out.
        test::ScopedEnv blank_env { "PELMOR_GUI_GATEWAY_HOST", " \t " };
        EXPECT_EQ(gateway_api_host(), "opencode.ai");
        EXPECT_TRUE(is_gateway_base_url("https://opencode.ai/v1"));
    }

    class RelayRouting : public ::testing::Test {
    protected:
        // Asked for at each call instead of stored, so the lookup comes after home_env has been
        // set.
        std::filesystem::path config() const { return agent_home_config_path(); }

        // Must stay above home_env, whose initializer reads this path; destruction runs the other
        // way, so the variable goes before the directory does.
        test::TempDir home;
        test::ScopedEnv home_env { "PELMOR_GUI_HOME", home.path().string() };
    };

    TEST_F(RelayRouting, GatewayTablesFollowTheRelayPort)
    {
        install_relay_port_source();
        auto port = ensure_relay_stream_proxy();
        ASSERT_TRUE(port);
        // One table for each situation: gw points straight at the gateway, old holds a relay URL
        // with an outdated port (1), full gives a complete endpoint, lost has a relay URL but no
        // recorded upstream, and ds is no gateway at all. The CRLF line ends and the leading
        // comment make it a file a person might have edited.
        std::string const original = "# my providers\r\n"
                                     "[models]\r\ndefault = \"gw\"\r\n\r\n"
                                     "[model.gw]\r\nbase_url = \"https://opencode.ai/zen/\"\r\nmodel = \"big\"\r\n\r\n"
                                     "[model.old]\r\nbase_url = \"http://127.0.0.1:1/r/old/v1\"\r\n"
                                     "app_upstream_base_url = \"https://opencode.ai/zen/v1\"\r\n\r\n"
                                     "[model.full]\r\nbase_url = \"https://opencode.ai/zen/go/chat/\"\r\n"
                                     "app_base_url_full_path = true\r\n\r\n"
                                     "[model.lost]\r\nbase_url = \"http://127.0.0.1:1/r/lost/v1\"\r\n\r\n"
                                     "[model.ds]\r\nbase_url = \"https://api.deepseek.com\"\r\napi_backend = \"weird\"\r\n";
        test::write_file(config(), original);
        test::LogCapture logs;
        auto repaired = repair_provider_base_urls();
        ASSERT_TRUE(repaired) << repaired.error().message;
        EXPECT_TRUE(*repaired);
        auto text = test::read_file(config());
        auto parsed = toml::parse(text);
        auto value = [&](char const* id, char const* key) {
            return parsed["model"][id][key].value_or(std::string("<none>"));
        };
        EXPECT_EQ(value("gw", "base_url"), relay_url_for(*port, "gw"));
        EXPECT_EQ(value("gw", "app_upstream_base_url"), "https://opencode.ai/zen/v1");
        EXPECT_EQ(value("gw", "model"), "big");
        // Only the port part is outdated here: the base URL moves to the live port and the
        // recorded upstream stays.
        EXPECT_EQ(value("old", "base_url"), relay_url_for(*port, "old"));
        EXPECT_EQ(value("old", "app_upstream_base_url"), "https://opencode.ai/zen/v1");
        EXPECT_EQ(value("full", "app_upstream_base_url"), "https://opencode.ai/zen/go/chat");
        // Without a recorded upstream there is nothing to rebuild the entry from, so even the dead
        // port 1 is left in place.
        EXPECT_EQ(value("lost", "base_url"), "http://127.0.0.1:1/r/lost/v1");
        EXPECT_EQ(value("ds", "base_url"), "https://api.deepseek.com");
        EXPECT_EQ(parsed["models"]["default"].value_or(std::string()), "gw");
        EXPECT_TRUE(text.starts_with("# my providers")) << text;
        // Three tables were changed (gw, old and full), yet the run logs a single line.
        EXPECT_EQ(logs.matching("repaired provider base_url(s) via stream-sanitize proxy").size(), 1u);

        // Once in line, a second run changes nothing.
        auto again = repair_provider_base_urls();
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        EXPECT_EQ(test::read_file(config()), text);
    }

    TEST_F(RelayRouting, NothingToRepair)
    {
        install_relay_port_source();
        // No config file at all is a success with nothing changed, and the repair must not create
        // one.
        auto none = repair_provider_base_urls();
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        EXPECT_FALSE(std::filesystem::exists(config()));
        // Resolving this host for chat_completions would add "/v1", as the first case shows; the
        // repair leaves such a table alone, down to the last byte.
        std::string const plain = "[model.ds]\nbase_url = \"https://api.deepseek.com\"\n";
        test::write_file(config(), plain);
        auto untouched = repair_provider_base_urls();
        ASSERT_TRUE(untouched);
        EXPECT_FALSE(*untouched);
        EXPECT_EQ(test::read_file(config()), plain);
    }

} // namespace
} // namespace pelmor::relay
