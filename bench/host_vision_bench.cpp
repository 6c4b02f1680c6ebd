// The host-vision work a turn does on a prompt without images: on a text-only custom route
// (the config read, the provider configuration and the mention scan), against the same turn on
// a main model that sees (where the work stops at the route check). The aim is at most 1 ms
// more per prompt; each iteration is one prompt.
#include "agent/aux_models/host_vision_describe.hpp"
#include "agent/config/providers.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct VisionBenchHome {
    fs::path path;
    explicit VisionBenchHome(std::string const& config)
    {
        auto pattern = (fs::temp_directory_path() / "pelmor-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
        ::setenv("PELMOR_GUI_HOME", path.c_str(), 1);
        fs::create_directories(pelmor::agent_home_config_path().parent_path());
        std::ofstream(pelmor::agent_home_config_path()) << config;
    }
    ~VisionBenchHome()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string const vision_bench_prompt = "Refactor the login form so the error text shows under the field, and add a "
                                        "test for the empty password case. See src/login/form.tsx and the design @notes.";

void run_vision_check(benchmark::State& state, std::string const& config)
{
    VisionBenchHome home(config);
    for (auto _ : state) {
        auto outcome = pelmor::host_vision_describe_images(vision_bench_prompt, {});
        if (outcome.applied)
            state.SkipWithError("host vision acted on a prompt without images");
        benchmark::DoNotOptimize(outcome);
    }
}

void bm_host_vision_text_only_route(benchmark::State& state)
{
    run_vision_check(state, "[models]\ndefault = \"relay\"\n\n[model.relay]\nmodel = \"deepseek-v3\"\n"
                            "base_url = \"https://relay.example/v1\"\napi_key = \"sk-x\"\n");
}

void bm_host_vision_seeing_route(benchmark::State& state)
{
    run_vision_check(state, "[models]\ndefault = \"relay\"\n\n[model.relay]\nmodel = \"dovu-4-vision\"\n"
                            "base_url = \"https://relay.example/v1\"\napi_key = \"sk-x\"\n");
}

} // namespace

BENCHMARK(bm_host_vision_text_only_route)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_host_vision_seeing_route)->Unit(benchmark::kMicrosecond);
