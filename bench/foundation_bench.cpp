// Costs of the foundation that every child start or log line pays: one log event with the
// file output behind its queue, the augmented PATH, the proxy decision, and a child run.
#include "foundation/logging/logging.hpp"
#include "platform/process.hpp"
#include "foundation/child_env/child_path.hpp"
#include "foundation/proxy/proxy.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The application home of the benchmarks: a fresh temporary folder.
void use_bench_home()
{
    static bool once = [] {
        auto pattern = (std::filesystem::temp_directory_path() / "pelmor-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            ::setenv("PELMOR_GUI_HOME", pattern.c_str(), 1);
        return true;
    }();
    (void)once;
}

// Standard error goes to the null device while a benchmark logs, so only the queue and the
// file are measured beside the formatting.
struct QuietStderr {
    int saved = ::dup(STDERR_FILENO);
    QuietStderr()
    {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~QuietStderr()
    {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
};

void BM_LogEventToFileQueue(benchmark::State& state)
{
    use_bench_home();
    QuietStderr quiet;
    pelmor::logging::init_logging();
    auto log = pelmor::logging::logger("pelmor_gui_lib::bench");
    std::int64_t i = 0;
    for (auto _ : state)
        log->info("bench line {} value={}", i++, "text");
    pelmor::logging::flush_log_file();
    state.counters["dropped"] = static_cast<double>(pelmor::logging::dropped_log_lines());
}
BENCHMARK(BM_LogEventToFileQueue);

void BM_AugmentedChildPath(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(pelmor::augmented_child_path());
}
BENCHMARK(BM_AugmentedChildPath);

void BM_ResolveProxyChoice(benchmark::State& state)
{
    use_bench_home();
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(pelmor::resolve_proxy_choice());
}
BENCHMARK(BM_ResolveProxyChoice);

void BM_ChildRunToCompletion(benchmark::State& state)
{
    for (auto _ : state) {
        auto run
            = pelmor::platform::run_to_completion({ .program = "true" }, { .time_limit = std::chrono::seconds(10) });
        benchmark::DoNotOptimize(run);
    }
}
BENCHMARK(BM_ChildRunToCompletion)->Unit(benchmark::kMicrosecond);

} // namespace
