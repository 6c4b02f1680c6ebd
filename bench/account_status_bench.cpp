// The account status without billing (the heatmap and call log walk over the agent tool's
// session stores) beside `find <root> -maxdepth 8 -name signals.json -exec cat {} +` on the same
// warm tree of 20,000 session folders, in the same run. The tree is made once per run under the
// system's temporary folder (PELMOR_ACCOUNT_BENCH_ROOT moves it) and kept for the next run.
#include "account/account_status.hpp"
#include "platform/process.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace pelmor;
namespace fs = std::filesystem;

namespace {

constexpr int account_bench_projects = 200;
constexpr int account_bench_sessions_per_project = 100;

fs::path account_bench_root()
{
    auto const* value = std::getenv("PELMOR_ACCOUNT_BENCH_ROOT");
    return value ? fs::path(value) : fs::temp_directory_path() / "pelmor-account-bench";
}

// <root>/cli/sessions/<project>/<session>/signals.json, and an empty application home.
fs::path prepare_account_tree()
{
    static fs::path const root = [] {
        auto const base = account_bench_root();
        auto const sessions = base / "cli" / "sessions";
        auto const marker = base / "complete";
        if (!fs::exists(marker)) {
            fs::remove_all(base);
            for (int p = 0; p < account_bench_projects; ++p)
                for (int s = 0; s < account_bench_sessions_per_project; ++s) {
                    auto const folder = sessions / ("C%3A%5Cwork%5Cproject-" + std::to_string(p)) / ("s-" + std::to_string(p) + "-" + std::to_string(s));
                    fs::create_directories(folder);
                    std::ofstream(folder / "signals.json") << R"({"turnCount":)" << s << R"(,"toolCallCount":2,"errorCount":0,"contextTokensUsed":)"
                                                           << (1000 + s) << R"(,"sessionDurationSeconds":60,"primaryModelId":"pelmor-2.1"})";
                }
            fs::create_directories(base / "app");
            std::ofstream(marker) << "ok";
        }
        ::setenv("PELMOR_HOME", (base / "cli").c_str(), 1);
        ::setenv("PELMOR_GUI_HOME", (base / "app").c_str(), 1);
        return base;
    }();
    return root;
}

void bm_account_status_no_billing(benchmark::State& state)
{
    prepare_account_tree();
    std::size_t calls = 0;
    for (auto _ : state) {
        auto status = account_status_snapshot(std::nullopt, false);
        calls = status["callLogs"].size();
        benchmark::DoNotOptimize(status);
    }
    state.counters["callLogs"] = static_cast<double>(calls);
}

void bm_account_find_cat(benchmark::State& state)
{
    auto const root = prepare_account_tree();
    std::size_t bytes = 0;
    for (auto _ : state) {
        platform::SpawnRequest request;
        request.program = "find";
        request.args = { (root / "cli" / "sessions").string(), "-maxdepth", "8", "-name", "signals.json", "-exec", "cat", "{}", "+" };
        auto run = platform::run_to_completion(request);
        if (!run) {
            state.SkipWithError("find did not run");
            return;
        }
        bytes = run->stdout_bytes.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

} // namespace

BENCHMARK(bm_account_find_cat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(bm_account_status_no_billing)->Unit(benchmark::kMillisecond)->Iterations(5);
