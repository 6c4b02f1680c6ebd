// What the leader and serve status answers cost beside the agent-tool runs they make: each
// status next to the same runs of the fake tool in a plain loop (the floor), and the readers
// of a 200-entry worktree list and of 64 KiB of worktree database statistics.
#include "agent/data/cli_worktrees.hpp"
#include "agent/data/leader.hpp"
#include "agent/data/serve.hpp"
#include "agent/data/tcp_reach.hpp"
#include "agent/tool/cli_run.hpp"
#include "foundation/settings/settings.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh application home naming the fake agent tool, with a home and leader socket of its own.
void use_fake_tool_home()
{
    static bool once = [] {
        auto pattern = (fs::temp_directory_path() / "pelmor-tool-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return false;
        fs::path root(pattern);
        ::setenv("PELMOR_GUI_HOME", (root / "app").c_str(), 1);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("DOVU_LEADER_SOCKET", (root / "leader.sock").c_str(), 1);
        pelmor::AppSettings settings;
        settings.manual_cli_path = (fs::path(PELMOR_SOURCE_DIR) / "tests" / "fixtures" / "fake-agent-tool" / "pelmor").string();
        (void)pelmor::save_app_settings(settings);
        return true;
    }();
    (void)once;
}

void BM_LeaderStatus(benchmark::State& state)
{
    use_fake_tool_home();
    for (auto _ : state)
        benchmark::DoNotOptimize(pelmor::probe_leader_status());
}
BENCHMARK(BM_LeaderStatus)->Unit(benchmark::kMillisecond)->Iterations(10);

// The runs a status makes with no leader running: locate, the listing's help, the listing.
void BM_LeaderStatusToolRunsAlone(benchmark::State& state)
{
    use_fake_tool_home();
    for (auto _ : state) {
        auto tool = pelmor::locate_cli_tool();
        benchmark::DoNotOptimize(pelmor::run_cli_tool(*tool, { "leader", "list", "--help" }, 8s));
        benchmark::DoNotOptimize(pelmor::run_cli_tool(*tool, { "leader", "list", "--json" }, 15s));
    }
}
BENCHMARK(BM_LeaderStatusToolRunsAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ServeStatus(benchmark::State& state)
{
    use_fake_tool_home();
    for (auto _ : state)
        benchmark::DoNotOptimize(pelmor::probe_serve_status(false));
}
BENCHMARK(BM_ServeStatus)->Unit(benchmark::kMillisecond)->Iterations(10);

// The runs a serve status makes: locate, the serve help, one connection attempt to the bind.
void BM_ServeStatusToolRunsAlone(benchmark::State& state)
{
    use_fake_tool_home();
    for (auto _ : state) {
        auto tool = pelmor::locate_cli_tool();
        benchmark::DoNotOptimize(pelmor::run_cli_tool(*tool, { "agent", "serve", "--help" }, 8s));
        benchmark::DoNotOptimize(pelmor::tcp_port_open(pelmor::serve_default_bind));
    }
}
BENCHMARK(BM_ServeStatusToolRunsAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReadWorktreeList200(benchmark::State& state)
{
    auto list = nlohmann::json::array();
    std::string text;
    for (int i = 0; i < 200; ++i) {
        auto path = "/tmp/pelmor-bench-none/wt-" + std::to_string(i);
        list.push_back({ { "worktree_id", "wt-" + std::to_string(i) }, { "worktree_path", path }, { "git_ref", "feat/x" },
            { "head_commit", "0123456789abcdef0123456789abcdef01234567" } });
        text += "wt-" + std::to_string(i) + "  task  feat/x  3d ago  " + path + "\n";
    }
    auto json_text = nlohmann::json { { "worktrees", list } }.dump();
    bool const as_json = state.range(0) == 0;
    for (auto _ : state) {
        if (as_json) {
            benchmark::DoNotOptimize(pelmor::worktree_items_from_json(json_text, "/home/me"));
        } else {
            benchmark::DoNotOptimize(pelmor::worktree_items_from_text(text, "/home/me"));
        }
    }
    state.SetLabel(as_json ? "json output, parse included" : "text table");
}
BENCHMARK(BM_ReadWorktreeList200)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 64 KiB of statistics: the fields repeated throughout (0), or every line read before the
// fields come at the very end (1), the reader's worst case.
void BM_ReadWorktreeDbStats64KiB(benchmark::State& state)
{
    std::string text;
    std::string const fields = "- Total_Records : 12\nAlive: 10\nDead: 2\nDB size: 1,234,567 bytes\n";
    bool const last = state.range(0) == 1;
    while (text.size() < 64 * 1024 - fields.size())
        text += last ? "note: nothing here\n" : fields + "note: nothing here\n";
    if (last)
        text += fields;
    for (auto _ : state)
        benchmark::DoNotOptimize(pelmor::read_worktree_db_stats(text));
    state.SetLabel(last ? "fields at the end" : "fields throughout");
}
BENCHMARK(BM_ReadWorktreeDbStats64KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
