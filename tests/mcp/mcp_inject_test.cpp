/*
 * Checks which MCP servers an agent session is given and the JSON entry each one becomes. The
 * first tests pass definitions, stored tokens and a fixed clock straight to the decision and entry
 * functions. The session tests instead write config, credential and preference files into a
 * temporary home and inspect the finished list. The last test covers the marks that reported
 * authorization errors leave on a host, which are a further input to the decision. Marks outlive a
 * single call, so the tests that set them clear them at the end.
 */
#include "mcp/mcp_auth_marks.hpp"
#include "mcp/mcp_inject.hpp"
#include "mcp/mcp_tables.hpp"
#include "mcp_home_fixture.hpp"
#include "../agent/aux_models/aux_home_fixture.hpp"
#include "store/extension_prefs.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace pelmor::mcp {
namespace {

    using json = nlohmann::json;
    using test_home::McpHome;

    // Expiry times in the table are offsets in seconds from this value, and the clock is passed
    // in, so the verdicts don't depend on real time. An expiry of 1 is thus long past.
    constexpr std::uint64_t inject_now = 1'000'000;

    // The expiry is an absolute time on the same clock as `inject_now`; nullopt stands for a token
    // that came without one, which the table expects to be usable.
    McpCredentialEntry stored_token(std::string token, std::optional<std::uint64_t> expires_at)
    {
        return { .expires_at = expires_at, .access_token = std::move(token) };
    }

    TEST(McpInjectDecisions, TableOfVerdicts)
    {
        // Marks live outside this test, so one left behind earlier could change a verdict below.
        clear_auth_required_hosts();
        mark_auth_required_host("marked.example");
        McpServerDef const plain { .name = "p", .url = "https://plain.example/mcp" };
        // The configured header is there to show that it does not outweigh a mark: without a
        // stored token the verdict is Rejected.
        McpServerDef const marked { .name = "m", .url = "https://marked.example/mcp", .headers = McpTextMap { { "Authorization", "Bearer own" } } };
        // Differs from `plain` only in name and host, yet with no token the expected verdict is
        // Missing instead of Usable.
        McpServerDef const preset { .name = "pelmor-tools", .url = "https://tools.example/mcp" };
        // Header name and scheme are in lower case so that the comparison with a stored token has
        // to ignore case. With "old" stored and expired, the header carries the same dead token
        // and the verdict is Expired; with "new" stored, the header is a credential of its own and
        // the server stays Usable.
        McpServerDef const own { .name = "o", .url = "https://o.example/", .headers = McpTextMap { { "authorization", "bearer old" } } };
        McpServerDef const local { .name = "l", .command = "srv" };
        struct Case {
            char const* what;
            McpServerDef def;
            std::optional<McpCredentialEntry> stored;
            McpInjectDecision decision;
        };
        // A token with 30 seconds left is still valid by the clock but already counts as expired,
        // while one with 120 seconds left does not. The margin lies between the two, and the table
        // does not pin its exact size. A URL of blanks counts as no URL, even though the field is
        // set.
        Case const cases[] = {
            { "local", local, std::nullopt, McpInjectDecision::NotRemote },
            { "blank url", McpServerDef { .name = "b", .command = "c", .url = "   " }, std::nullopt, McpInjectDecision::NotRemote },
            { "no token, plain", plain, std::nullopt, McpInjectDecision::Usable },
            { "no token, preset", preset, std::nullopt, McpInjectDecision::Missing },
            { "token without expiry bypasses marks", marked, stored_token("t", std::nullopt), McpInjectDecision::Usable },
            { "marked host, own header", marked, std::nullopt, McpInjectDecision::Rejected },
            { "expires in 30 s counts as expired", plain, stored_token("t", inject_now + 30), McpInjectDecision::Expired },
            { "expires in 120 s", plain, stored_token("t", inject_now + 120), McpInjectDecision::Usable },
            { "expired, own header is that token", own, stored_token("old", 1), McpInjectDecision::Expired },
            { "expired, own header differs", own, stored_token("new", 1), McpInjectDecision::Usable },
        };
        for (auto const& c : cases)
            EXPECT_EQ(mcp_inject_decision(c.def, c.stored, inject_now), c.decision) << c.what;

        // A mark 30 minutes old no longer holds the server back and is dropped.
        mark_auth_required_host_at("old.example", auth_mark_lifetime);
        EXPECT_EQ(mcp_inject_decision({ .name = "x", .url = "https://old.example/" }, std::nullopt, inject_now), McpInjectDecision::Usable);
        EXPECT_FALSE(auth_required_host_marked("old.example"));
        clear_auth_required_hosts();
    }

    TEST(McpInjectEntries, RemoteAndLocalShapes)
    {
        // Blanks around name and URL, an upper-case transport, two headers that differ only in
        // case and a configured authorization header: each has to be normalised or resolved in the
        // entry.
        McpServerDef remote { .name = " r ", .url = "  https://h/mcp ", .transport = "SSE",
            .headers = McpTextMap { { "b", "2" }, { "B", "1" }, { "authorization", "x" } } };
        // `b` and `B` both survive, upper case first, but the configured `authorization` gives way
        // to the stored token. That header is appended last, and " tok" is trimmed to give "Bearer
        // tok".
        auto entry = mcp_session_entry(remote, stored_token(" tok", std::nullopt), inject_now);
        ASSERT_TRUE(entry);
        // Parsing and dumping the literal again removes its line break and spacing, so only
        // content counts. The order of the headers still matters, because they form an array.
        EXPECT_EQ(entry->dump(), json::parse(R"({"headers":[{"name":"B","value":"1"},{"name":"b","value":"2"},
            {"name":"Authorization","value":"Bearer tok"}],"name":"r","type":"sse","url":"https://h/mcp"})")
                                     .dump());
        // A local entry has no `type`, and its missing argument list is written as an empty array.
        // Environment variables take the same name and value objects as headers do.
        auto local = mcp_session_entry({ .name = "l", .command = " srv ", .env = McpTextMap { { "K", "v" } } }, std::nullopt, inject_now);
        EXPECT_EQ(local->dump(), R"({"args":[],"command":"srv","env":[{"name":"K","value":"v"}],"name":"l"})");
        // With neither a command nor a URL there is nothing to start or reach, so no entry is
        // made.
        EXPECT_FALSE(mcp_session_entry({ .name = "n" }, std::nullopt, inject_now));
    }

    TEST(McpInjectSession, SwitchesCredentialsAndTheReservedName)
    {
        McpHome home;
        // One server for each outcome: `off` is switched off below, `on` passes as it is,
        // `official-aux` carries the reserved name, and `web` needs its token looked up.
        pelmor::test::write_file(home.home_config(),
            "[mcp_servers.off]\ncommand = \"a\"\n[mcp_servers.on]\ncommand = \"b\"\nargs = [\"x\"]\n"
            "[mcp_servers.official-aux]\ncommand = \"c\"\n[mcp_servers.web]\nurl = \"https://web.example/mcp\"\n");
        // This file cannot be parsed, so the token can only come from the one under `.dovu`. A
        // broken first file must not end the search.
        pelmor::test::write_file(home.agent_home() / "mcp_credentials.json", "not json");
        pelmor::test::write_file(home.dovu() / "mcp_credentials.json", R"({"web":{"access_token":"tok"}})");
        // The config text has no `enabled` key for `off`, so the preference alone must keep it
        // out.
        ASSERT_TRUE(update_extensions_prefs([](ExtensionsPrefs& prefs) { prefs.mcp["off"] = false; }));
        auto list = inject_session_mcp_servers(std::nullopt);
        ASSERT_EQ(list.size(), 2u) << list.dump();
        EXPECT_EQ(list[0]["name"], "on");
        EXPECT_EQ(list[1]["name"], "web");
        // The Authorization header goes in after the configured ones, hence `back()`.
        EXPECT_EQ(list[1]["headers"].back()["value"], "Bearer tok");
    }

    // On a custom main route with an official key, the official side-jobs server comes first; the
    // user's own servers stay out unless the settings keep them beside it.
    TEST(McpInjectSession, TheOfficialSideJobsServerComesFirstOnACustomRoute)
    {
        pelmor::test::AuxHome home;
        home.settings();
        pelmor::test::write_file(home.agent_config(),
            "[models]\ndefault = \"relay\"\n[model.relay]\nmodel = \"m\"\nbase_url = \"https://r.test/v1\"\n"
            "[mcp_servers.mine]\ncommand = \"a\"\n");
        home.set_official_key("sk");
        auto checkout = home.dir / "checkout";
        pelmor::test::write_file(checkout / "scripts" / "official-aux-mcp.mjs", "// server\n");
        auto const before = std::filesystem::current_path();
        // The script is found through the current directory. That belongs to the whole process, so
        // it is changed just around the call and restored before an ASSERT can leave the test.
        std::filesystem::current_path(checkout);
        auto list = inject_session_mcp_servers(std::nullopt);
        std::filesystem::current_path(before);
        ASSERT_EQ(list.size(), 1u) << list.dump();
        EXPECT_EQ(list[0]["name"], "official-aux");
    }

    TEST(McpAuthRequiredWatcher, FindsTheHostTheLineNames)
    {
        struct Case {
            char const* line;
            std::optional<std::string> host;
        };
        Case const cases[] = {
            { R"(error: AuthRequired resource_metadata="http://User@Api.Example:8080/.well-known/x")", "api.example" },
            { "authrequired resource_metadata=https://h.example/meta next", "h.example" },
            { "AUTHREQUIRED resource_metadata=ftp://x then https://other.example/p", "other.example" },
            { "AuthRequired nothing here", std::nullopt },
            { "AuthRequired HTTPS://caps.example/", std::nullopt },
        };
        for (auto const& c : cases) {
            // Even the lines without a usable host must be recognised here: detecting the report
            // and finding its host are separate steps.
            EXPECT_TRUE(mentions_auth_required(c.line)) << c.line;
            EXPECT_EQ(auth_required_line_host(c.line), c.host) << c.line;
        }
        // The marker has to be one word; a metadata URL beside "Auth Required" is not enough.
        EXPECT_FALSE(mentions_auth_required("resource_metadata=https://h.example/ Auth Required"));

        McpHome home;
        note_mcp_auth_required("plain line resource_metadata=https://quiet.example/");
        EXPECT_FALSE(auth_required_host_marked("quiet.example"));
        // Single quotes and a capital in the host: the mark must be found under the lower-case
        // name.
        auto const loud = "AuthRequired resource_metadata='https://Loud.example/m'";
        note_mcp_auth_required(loud);
        EXPECT_TRUE(auth_required_host_marked("loud.example"));
        // A report repeated at once after its mark was taken away (a refresh that brought a
        // token, the caches cleared) marks the host again.
        unmark_auth_required_host("loud.example");
        note_mcp_auth_required(loud);
        EXPECT_TRUE(auth_required_host_marked("loud.example"));
        clear_auth_required_hosts();
        note_mcp_auth_required(loud);
        EXPECT_TRUE(auth_required_host_marked("loud.example"));
        // A line whose first URL gives no host is read whole: its later https URL counts.
        note_mcp_auth_required("AuthRequired resource_metadata=ftp://x then https://other.example/p");
        EXPECT_TRUE(auth_required_host_marked("other.example"));
        clear_auth_required_hosts();
    }

} // namespace
} // namespace pelmor::mcp
