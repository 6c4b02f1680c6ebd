// What the MCP servers cost a session open and the agent's error output:
// - a session open with 30 remote servers that all hold a stored token none of which is due,
//   beside the same open with no server at all (the list's cost is the difference);
// - 10,000 error lines of the agent through the AuthRequired watcher and the secret masking
//   they get anyway, with the word in every line and without it.
// Run: build/release/bench/pelmor_bench --benchmark_filter=Mcp --benchmark_repetitions=20
#include "foundation/secrets/redact.hpp"
#include "foundation/settings/settings.hpp"
#include "mcp/mcp_auth_marks.hpp"
#include "mcp/mcp_inject.hpp"
#include "mcp/mcp_tables.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pelmor;

// An application home and a user home under the temporary folder; `servers` remote servers in
// the agent home, each with a token valid for a day.
void mcp_bench_homes(int servers, std::string const& label)
{
    auto root = fs::temp_directory_path() / ("pelmor-mcp-bench-" + label + std::to_string(servers));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::create_directories(root / "app" / "agent-home");
    fs::create_directories(root / "user");
    ::setenv("PELMOR_GUI_HOME", (root / "app").c_str(), 1);
    ::setenv("HOME", (root / "user").c_str(), 1);
    AppSettings settings;
    settings.manual_cli_path = (root / "no-tool").string();
    (void)save_app_settings(settings);
    std::ofstream config(root / "app" / "agent-home" / "config.toml");
    std::ofstream credentials(root / "app" / "agent-home" / "mcp_credentials.json");
    credentials << "{";
    for (int i = 0; i < servers; ++i) {
        config << "[mcp_servers.remote" << i << "]\nurl = \"https://host" << i << ".example/mcp\"\n\n[mcp_servers.remote" << i
               << ".headers]\nAuthorization = \"Bearer tok" << i << "\"\n\n";
        credentials << (i ? "," : "") << "\"remote" << i << "\":{\"access_token\":\"tok" << i
                    << "\",\"client_id\":\"c\",\"expires_at\":4000000000,\"refresh_token\":\"r\"}";
    }
    credentials << "}";
    mcp::invalidate_mcp_caches();
}

void BM_McpInjectSession(benchmark::State& state)
{
    auto const servers = static_cast<int>(state.range(0));
    mcp_bench_homes(servers, "inject");
    (void)mcp::inject_session_mcp_servers(std::nullopt); // fills the definitions cache
    for (auto _ : state) {
        auto list = mcp::inject_session_mcp_servers(std::nullopt);
        if (static_cast<int>(list.size()) != servers)
            state.SkipWithError("unexpected server count");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_McpInjectSession)
    ->Arg(0)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("p99", [](std::vector<double> const& v) {
        auto sorted = v;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(sorted.size() * 0.99))];
    });

void BM_McpStderrFlood(benchmark::State& state)
{
    bool const with_word = state.range(0) != 0;
    mcp_bench_homes(0, with_word ? "flood-word" : "flood");
    std::vector<std::string> lines;
    for (int i = 0; i < 10'000; ++i) {
        lines.push_back(std::string("2026-01-01T00:00:00Z ERROR rmcp::transport: ") + (with_word ? "AuthRequired " : "Unauthorized ")
            + "resource_metadata=\"https://host" + std::to_string(i % 7) + ".example/.well-known/oauth-protected-resource\" line "
            + std::to_string(i));
    }
    for (auto _ : state) {
        for (auto const& line : lines) {
            mcp::note_mcp_auth_required(line);
            benchmark::DoNotOptimize(redact_secrets_in_text(line));
        }
    }
    mcp::clear_auth_required_hosts();
}
BENCHMARK(BM_McpStderrFlood)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("p99", [](std::vector<double> const& v) {
        auto sorted = v;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(sorted.size() * 0.99))];
    });

} // namespace
