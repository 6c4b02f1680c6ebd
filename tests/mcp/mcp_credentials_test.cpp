#include "agent/tool/cli_inspect.hpp"
#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_defs.hpp"
#include "mcp/mcp_tables.hpp"
#include "mcp_home_fixture.hpp"
#include "support/keyring_session.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sys/stat.h>

#include <sstream>

namespace pelmor::mcp {
namespace {

    namespace fs = std::filesystem;
    using json = nlohmann::json;
    using test_home::McpHome;

    std::optional<toml::table> toml_of(std::string const& text)
    {
        try {
            return toml::parse(text);
        } catch (toml::parse_error const&) {
            return std::nullopt;
        }
    }

    TEST(McpCredentialEntries, ReadsBothShapesAndTheTimeRules)
    {
        struct Case {
            char const* name;
            json file;
            std::optional<std::uint64_t> expires_at;
            std::optional<std::string> resource;
            bool found = true;
        };
        Case const cases[] = {
            { "top level", { { "a", { { "access_token", " t " }, { "expires_at", 1'700'000'000 } } } }, 1'700'000'000, std::nullopt },
            { "milliseconds", { { "a", { { "access_token", "t" }, { "expires_at", 1'700'000'000'000 } } } }, 1'700'000'000, std::nullopt },
            { "servers wins",
                { { "servers", { { "a", { { "access_token", "s" }, { "expires_at", 5 } } } } }, { "a", { { "access_token", "t" } } } }, 5,
                std::nullopt },
            { "expires_in without obtained_at", { { "a", { { "access_token", "t" }, { "expires_in", 3600 } } } }, 0, std::nullopt },
            { "expires_in with obtained_at", { { "a", { { "access_token", "t" }, { "expires_in", 3600 }, { "obtained_at", 100 } } } },
                3700, std::nullopt },
            { "nested token", { { "a", { { "token_response", { { "access_token", "n" }, { "expires_in", 10 } } }, { "obtained_at", 1 } } } },
                11, std::nullopt },
            { "blank token", { { "a", { { "access_token", "   " } } } }, std::nullopt, std::nullopt, false },
            { "empty resource hides url", { { "a", { { "access_token", "t" }, { "resource", "" }, { "url", "u" } } } }, std::nullopt,
                std::nullopt },
            { "url stands in", { { "a", { { "access_token", "t" }, { "url", " u " } } } }, std::nullopt, "u" },
            { "not an object", json::array({ 1 }), std::nullopt, std::nullopt, false },
        };
        for (auto const& c : cases) {
            auto entry = parse_mcp_credentials_entry(c.file, " a ");
            ASSERT_EQ(entry.has_value(), c.found) << c.name;
            if (!entry)
                continue;
            EXPECT_EQ(entry->expires_at, c.expires_at) << c.name;
            EXPECT_EQ(entry->resource, c.resource) << c.name;
        }
    }

    TEST(McpCredentialEntries, TokenRepliesAreReadStrictly)
    {
        EXPECT_TRUE(parse_token_response(R"({"access_token":"a","expires_in":null})"));
        EXPECT_EQ(parse_token_response("{}").error().message, "missing field `access_token`");
        EXPECT_FALSE(parse_token_response(R"({"access_token":"a","expires_in":1.5})"));
        EXPECT_FALSE(parse_token_response(R"({"access_token":"a","expires_in":"10"})"));
        EXPECT_FALSE(parse_token_response(R"({"access_token":"a","expires_in":-1})"));
        EXPECT_FALSE(parse_token_response("not json"));
    }

    TEST(McpCredentialStore, StoringKeepsBothConfigFilesWholeAndTheFileOwnerOnly)
    {
        McpHome home;
        pelmor::test::write_file(home.home_config(),
            "# mine\nmodel = \"m\"\n\n[mcp_servers.remote]\nurl = \" http://127.0.0.1:9/mcp \"\n\n[mcp_servers.remote.headers]\n"
            "X-Old = \"1\"\nauthorization = \"old\"\n\n[mcp_servers.local]\ncommand = \"srv\"\n");
        pelmor::test::write_file(home.dovu_config(), "[profile]\nname = \"x\"\n");
        pelmor::test::write_file(home.dovu() / mcp_credentials_file_name, R"({"servers":{"other":{"access_token":"o"}},"keep":1})");

        TokenResponse token { .access_token = " tok ", .refresh_token = "r1", .scope = "s" };
        ASSERT_TRUE(persist_mcp_oauth_token("remote", token, "cid", std::nullopt, "http://127.0.0.1:9/token", "http://127.0.0.1:9/mcp",
            McpTextMap { { "X-Old", "2" } }));

        for (auto const& path : { home.home_config(), home.dovu_config() }) {
            auto text = pelmor::test::read_file(path);
            auto parsed = toml_of(text);
            ASSERT_TRUE(parsed) << path;
            auto& table = *parsed;
            EXPECT_EQ(table["mcp_servers"]["remote"]["headers"]["Authorization"].value<std::string>(), "Bearer tok");
            EXPECT_EQ(table["mcp_servers"]["remote"]["headers"]["X-Old"].value<std::string>(), "2");
            EXPECT_EQ(table["mcp_servers"]["remote"]["url"].value<std::string>(), "http://127.0.0.1:9/mcp");
            EXPECT_EQ(table["mcp_servers"]["remote"]["transport"].value<std::string>(), "http");
            struct stat info {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 077, 0u) << "a file with a Bearer header is owner-only";
        }
        auto home_text = pelmor::test::read_file(home.home_config());
        EXPECT_TRUE(home_text.starts_with("# mine\nmodel = \"m\"\n")) << home_text;
        EXPECT_NE(home_text.find("[mcp_servers.local]\ncommand = \"srv\""), std::string::npos);
        EXPECT_EQ((*toml_of(pelmor::test::read_file(home.dovu_config())))["profile"]["name"].value<std::string>(), "x");

        auto dovu_file = json::parse(pelmor::test::read_file(home.dovu() / mcp_credentials_file_name));
        EXPECT_EQ(dovu_file["keep"], 1);
        EXPECT_EQ(dovu_file["servers"]["other"]["access_token"], "o");
        EXPECT_EQ(dovu_file["servers"]["remote"]["access_token"], "tok");
        auto home_file = json::parse(pelmor::test::read_file(home.agent_home() / mcp_credentials_file_name));
        EXPECT_EQ(home_file["remote"]["expires_in"], 3600);
        EXPECT_EQ(home_file["remote"]["expires_at"].get<std::uint64_t>(), home_file["remote"]["obtained_at"].get<std::uint64_t>() + 3600);
        struct stat info {};
        ASSERT_EQ(::stat((home.agent_home() / mcp_credentials_file_name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        // A later store without a refresh token keeps the earlier one.
        ASSERT_TRUE(persist_mcp_oauth_token("remote", { .access_token = "tok2", .refresh_token = "  " }, "cid", "sec",
            "http://127.0.0.1:9/token", "http://127.0.0.1:9/mcp", std::nullopt));
        auto entry = load_mcp_credentials("remote");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->access_token, "tok2");
        EXPECT_EQ(entry->refresh_token, "r1");
        EXPECT_EQ(entry->client_secret, "sec");
        EXPECT_EQ(entry->scope, "s");
    }

    TEST(McpCredentialStore, RefusesWhatItCannotStoreSafely)
    {
        McpHome home;
        pelmor::test::write_file(home.home_config(), "[mcp_servers.local]\ncommand = \"srv\"\n");
        EXPECT_EQ(persist_mcp_oauth_token("missing", { .access_token = "t" }, "c", std::nullopt, "e", "r", std::nullopt).error().message,
            "MCP server 'missing' not found in config");
        EXPECT_EQ(persist_mcp_oauth_token("local", { .access_token = "t" }, "c", std::nullopt, "e", "r", std::nullopt).error().message,
            "MCP server 'local' has no URL");

        // A damaged credentials file is set aside, not lost, and the store goes on.
        pelmor::test::write_file(home.home_config(), "[mcp_servers.remote]\nurl = \"http://127.0.0.1:9/\"\n");
        invalidate_mcp_caches();
        pelmor::test::write_file(home.agent_home() / mcp_credentials_file_name, "{ damaged");
        ASSERT_TRUE(persist_mcp_oauth_token("remote", { .access_token = "t" }, "c", std::nullopt, "e", "r", std::nullopt));
        bool set_aside = false;
        for (auto const& item : fs::directory_iterator(home.agent_home()))
            set_aside = set_aside || item.path().filename().string().starts_with("mcp_credentials.corrupt-");
        EXPECT_TRUE(set_aside);
        EXPECT_EQ(load_mcp_credentials("remote")->access_token, "t");

        // A config.toml that is not UTF-8 is left as it is and nothing is stored.
        pelmor::test::write_file(home.dovu_config(), "[x]\nk = \"\xff\"\n");
        fs::remove(home.agent_home() / mcp_credentials_file_name);
        EXPECT_FALSE(persist_mcp_oauth_token("remote", { .access_token = "t2" }, "c", std::nullopt, "e", "r", std::nullopt));
        EXPECT_EQ(pelmor::test::read_file(home.dovu_config()), "[x]\nk = \"\xff\"\n");
        EXPECT_FALSE(fs::exists(home.agent_home() / mcp_credentials_file_name));
    }

    TEST(McpCredentialKeyring, StoredTokensAreCopiedIntoTheDesktopKeyring)
    {
        PELMOR_IN_KEYRING_SESSION();
        McpHome home;
        pelmor::test::write_file(home.home_config(), "[mcp_servers.remote]\nurl = \"http://127.0.0.1:9/mcp\"\n");
        ASSERT_TRUE(persist_mcp_oauth_token("remote", { .access_token = "kept-in-keyring", .refresh_token = "r" }, "cid", std::nullopt,
            "http://127.0.0.1:9/token", "http://127.0.0.1:9/mcp", std::nullopt));
        auto copy = pelmor::test::keychain_entry(mcp_keyring_entry("remote"));
        ASSERT_TRUE(copy);
        auto entry = json::parse(*copy);
        EXPECT_EQ(entry["access_token"], "kept-in-keyring");
        EXPECT_EQ(entry["refresh_token"], "r");
    }

    TEST(McpDefinitions, FilesMergeByNameAndTheListIsCached)
    {
        McpHome home;
        pelmor::test::write_file(home.dovu_config(),
            "[mcp_servers.shared]\nurl = \"https://a/\"\n[mcp_servers.shared.headers]\nK = \"v\"\n[mcp_servers.dovu_only]\ncommand = \"d\"\n");
        pelmor::test::write_file(home.home_config(), "[mcp_servers.shared]\nurl = \"https://b/\"\n");
        pelmor::test::write_file(home.dir / "user" / ".pelmor" / ".pelmor.json",
            R"({"theme":{"dark":true},"js":{"command":"node","args":["x",1],"env":{"N":1,"S":"s","Z":null}}})");
        auto defs = collect_mcp_server_defs(std::nullopt);
        ASSERT_EQ(defs.size(), 3u);
        EXPECT_EQ(defs[0].name, "dovu_only");
        EXPECT_EQ(defs[1].name, "js");
        EXPECT_EQ(defs[1].scope, "user");
        EXPECT_EQ(defs[1].transport, "stdio");
        EXPECT_EQ(defs[1].args, (std::vector<std::string> { "x" }));
        EXPECT_EQ(defs[1].env, (McpTextMap { { "N", "1" }, { "S", "s" } }));
        EXPECT_EQ(defs[2].url, "https://b/");
        EXPECT_FALSE(defs[2].headers) << "a later definition replaces an earlier one whole";

        // The user's .pelmor files are not part of the key: the cached list stands until cleared.
        pelmor::test::write_file(home.dir / "user" / ".pelmor" / ".pelmor.json", "{}");
        EXPECT_EQ(collect_mcp_server_defs("/elsewhere").size(), 3u);
        invalidate_mcp_caches();
        EXPECT_EQ(collect_mcp_server_defs(std::nullopt).size(), 2u);
    }

    // The MCP tab lists what the inspect report holds and the definitions come from `mcp list`:
    // both must read the agent home the chats (and "Add server") use, not the tool's own
    // ~/.pelmor, unless the data mode shares that home.
    TEST(McpDefinitions, ToolRunsReadTheAgentHomeTheChatsUse)
    {
        struct Case {
            std::string mode;
            std::string listed; // the server the inspect report must list
            bool home_given;
        };
        for (auto const& c : { Case { "independent", "added-in-app", true }, Case { "shared", "tool-own", false } }) {
            SCOPED_TRACE(c.mode);
            McpHome home(c.mode, pelmor::test::fake_agent_tool().string());
            pelmor::test::ScopedEnv mode("FAKE_AGENT_MODE", std::nullopt);
            pelmor::test::ScopedEnv list("FAKE_MCP_LIST", std::nullopt);
            pelmor::test::ScopedEnv overlay("FAKE_INSPECT_FILE", std::nullopt);
            auto const log = home.dir / "runs.log";
            pelmor::test::ScopedEnv mcp_log("FAKE_MCP_LOG", log.string());
            pelmor::test::ScopedEnv inspect_log("FAKE_INSPECT_LOG", log.string());
            pelmor::test::write_file(home.dir / "user" / ".pelmor" / "config.toml", "[mcp_servers.tool-own]\ncommand = \"a\"\n");
            pelmor::test::write_file(home.home_config(), "[mcp_servers.added-in-app]\ncommand = \"b\"\n");

            auto inspected = run_cli_inspect_json(std::nullopt);
            ASSERT_TRUE(inspected.report) << inspected.error.value_or("");
            std::vector<std::string> names;
            for (auto const& server : (*inspected.report)["mcpServers"])
                names.push_back(server["name"].get<std::string>());
            EXPECT_EQ(names, std::vector<std::string> { c.listed });
            (void)collect_mcp_server_defs(std::nullopt);

            auto const expected = c.home_given ? json(home.agent_home().string()) : json(nullptr);
            std::istringstream lines(pelmor::test::read_file(log));
            std::vector<std::string> runs;
            for (std::string line; std::getline(lines, line);) {
                auto run = json::parse(line);
                runs.push_back(run["args"][0].get<std::string>() + " " + run["args"][1].get<std::string>());
                EXPECT_EQ(run["home"], expected) << line;
            }
            EXPECT_EQ(runs, (std::vector<std::string> { "inspect --json", "mcp list" }));
        }
    }

    TEST(McpDefinitions, ListingAndInspectShapes)
    {
        auto listed = mcp_defs_from_listing(json::parse(R"([{"name":"  s  ","url":"u","headers":{"A":true}},{"name":""},3])"));
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].name, "s");
        EXPECT_EQ(listed[0].transport, "http");
        EXPECT_EQ(listed[0].headers, (McpTextMap { { "A", "true" } }));
        EXPECT_TRUE(mcp_defs_from_listing(json::parse(R"({"servers":[]})")).empty());

        auto inspected = mcp_defs_from_inspect(json::parse(
            R"({"mcp":[{"name":"e","transport":"SSE","target":" host/x "},{"name":"l","transport":"stdio","target":"npx -y srv"}]})"));
        ASSERT_EQ(inspected.size(), 2u);
        EXPECT_EQ(inspected[0].url, "host/x");
        EXPECT_EQ(inspected[0].transport, "sse");
        EXPECT_EQ(inspected[1].command, "npx -y srv");
        EXPECT_FALSE(inspected[1].args);
    }

} // namespace
} // namespace pelmor::mcp
