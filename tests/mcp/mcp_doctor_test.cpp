#include "mcp/mcp_doctor.hpp"
#include "mcp_home_fixture.hpp"
#include "support/mcp_protected_server.hpp"

#include <gtest/gtest.h>

namespace pelmor::mcp {
namespace {

    using doctor_json = nlohmann::ordered_json;
    using test_home::McpHome;

    TEST(McpDoctorReport, ReadsWhatTheToolPrints)
    {
        auto report = mcp_doctor_report(
            R"(log line
{"servers":[{"name":" a ","healthy":true,"checks":[{"label":"x","passed":true,"detail":"  "},3]},{"name":""},
               {"name":"b","transport":"","checks":[{"hint":" h "}]}],"sources":[{"path":"p","status":{"status":"ok","server_count":2}},
               {"path":"q"},{"path":""},{"path":"r","status":7}]} trailing)",
            std::nullopt);
        EXPECT_EQ(report.dump(), doctor_json::parse(R"({"ok":false,"summary":{"total":2,"healthy":1,"unhealthy":1},
            "servers":[{"name":"a","healthy":true,"checks":[{"label":"x","passed":true},{"label":"check","passed":false}]},
                       {"name":"b","transport":"","healthy":false,"checks":[{"label":"check","passed":false,"hint":"h"}]}],
            "sources":[{"path":"p","status":"ok","serverCount":2},{"path":"q","status":"unknown"},{"path":"r","status":"unknown"}]})")
                                     .dump());

        auto raw = mcp_doctor_report("not a report at all", std::nullopt);
        EXPECT_FALSE(raw["ok"].get<bool>());
        EXPECT_EQ(raw["rawText"].get<std::string>(), "not a report at all");

        auto missing = mcp_doctor_report("Error: MCP server 'gone' not found", std::string("gone"));
        EXPECT_EQ(missing["summary"]["unhealthy"], 1);
        EXPECT_EQ(missing["servers"][0]["checks"][0]["label"], "server present");
        EXPECT_EQ(trim_and_cut("  abcdef  ", 3), "abc…");
    }

    TEST(McpDoctorRun, DiagnosesRealServersThroughTheAgentTool)
    {
        McpHome home("independent", pelmor::test::fake_agent_tool().string());
        test_server::ProtectedMcpServer server;
        ASSERT_TRUE(server.running());
        auto const everything = pelmor::test::fixtures_dir() / "mcp-servers" / "node_modules" / "@modelcontextprotocol" / "server-everything"
            / "dist" / "index.js";
        pelmor::test::write_file(home.home_config(),
            "[mcp_servers.every]\ncommand = \"node\"\nargs = [\"" + everything.string() + "\"]\n\n[mcp_servers.prot]\nurl = \""
                + server.mcp_url() + "\"\n");
        // The user's own remote server is copied into the agent home before the run.
        pelmor::test::write_file(home.dovu_config(), "[mcp_servers.mine]\nurl = \"" + server.mcp_url() + "\"\n[mcp_servers.cmd]\ncommand = \"x\"\n");

        auto report = run_mcp_doctor(std::nullopt);
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ((*report)["summary"]["total"], 3) << report->dump();
        EXPECT_EQ((*report)["summary"]["healthy"], 1);
        for (auto const& entry : (*report)["servers"]) {
            if (entry["name"] == "every")
                continue;
            EXPECT_FALSE(entry["healthy"].get<bool>());
            EXPECT_NE(entry["checks"][0]["detail"].get<std::string>().find("AuthRequired"), std::string::npos);
        }
        auto config = pelmor::test::read_file(home.home_config());
        EXPECT_NE(config.find("[mcp_servers.mine]"), std::string::npos);
        EXPECT_EQ(config.find("[mcp_servers.cmd]"), std::string::npos);

        auto missing = run_mcp_doctor(std::string("gone"));
        ASSERT_TRUE(missing);
        EXPECT_EQ((*missing)["servers"][0]["name"], "gone");
        EXPECT_EQ(run_mcp_doctor(std::string("-x")).error().message, "invalid MCP server name");
    }

} // namespace
} // namespace pelmor::mcp
