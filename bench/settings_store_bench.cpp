#include "core/atomic_writer.hpp"
#include "foundation/settings/settings.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A scratch folder for one benchmark, removed afterwards.
struct Scratch {
    fs::path path;
    Scratch()
    {
        auto pattern = (fs::temp_directory_path() / "pelmor-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// About 5 MB of JSON shaped like a message store.
std::string five_megabytes_of_json()
{
    std::string json = "[";
    int i = 0;
    while (json.size() < 5 * 1024 * 1024) {
        if (i > 0)
            json += ",";
        json += R"({"id":"m)" + std::to_string(i++)
            + R"(","role":"assistant","text":"Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do )"
              R"(eiusmod tempor incididunt ut labore et dolore magna aliqua.","createdAt":1765900000000})";
    }
    return json + "]";
}

// One load (read, parse, no migration pending) and one save (serialise, lock, write, flush,
// rename) of settings.json.
void bm_settings_load_and_save(benchmark::State& state)
{
    Scratch scratch;
    ::setenv("PELMOR_GUI_HOME", scratch.path.c_str(), 1);
    pelmor::AppSettings settings;
    settings.allowed_tools = { "Read", "Edit", "Bash" };
    (void)pelmor::save_app_settings(settings);
    for (auto _ : state) {
        auto loaded = pelmor::load_app_settings();
        benchmark::DoNotOptimize(loaded);
        if (!pelmor::save_app_settings(loaded))
            state.SkipWithError("save failed");
    }
}
BENCHMARK(bm_settings_load_and_save)->Unit(benchmark::kMicrosecond);

// The same bytes through the locked atomic writer.
void bm_atomic_write_5mb(benchmark::State& state)
{
    Scratch scratch;
    auto const json = five_megabytes_of_json();
    auto const target = scratch.path / "messages.json";
    for (auto _ : state) {
        if (!pelmor::write_file_locked(target, json))
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(bm_atomic_write_5mb)->Unit(benchmark::kMillisecond);

// The peer: the system's cp copying a file of the same bytes (no lock, no flush to disk).
void bm_cp_5mb(benchmark::State& state)
{
    Scratch scratch;
    auto const json = five_megabytes_of_json();
    auto const source = scratch.path / "source.json";
    std::ofstream(source, std::ios::binary) << json;
    auto const command = "cp " + source.string() + " " + (scratch.path / "copy.json").string();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(bm_cp_5mb)->Unit(benchmark::kMillisecond);

} // namespace
