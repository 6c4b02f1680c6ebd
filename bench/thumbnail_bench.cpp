// The thumbnail of one large picture, made cold (no cached thumbnail) through the same call the
// thumbnail command makes. The picture is named by PELMOR_THUMB_BENCH_IMAGE (bench/
// thumbnail_bench.mjs makes a 30 MB photograph and runs this beside vipsthumbnail); without it
// the benchmark is skipped.
#include "media/image_thumb.hpp"
#include "store/path_scope.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;

    void BM_ThumbnailColdLargePicture(benchmark::State& state)
    {
        char const* image = std::getenv("PELMOR_THUMB_BENCH_IMAGE");
        if (!image || !*image) {
            state.SkipWithError("PELMOR_THUMB_BENCH_IMAGE is not set");
            return;
        }
        auto dir = fs::temp_directory_path() / ("pelmor-thumb-cold-" + std::to_string(::getpid()));
        fs::create_directories(dir / "home");
        ::setenv("PELMOR_GUI_HOME", (dir / "home").c_str(), 1);
        compute_allowed_roots();
        allow_path_file(fs::path(image));
        for (auto _ : state) {
            state.PauseTiming();
            std::error_code ignored;
            fs::remove_all(dir / "home" / "cache", ignored);
            state.ResumeTiming();
            auto made = media::image_thumbnail(image);
            if (!made || made->from_cache || made->is_original) {
                state.SkipWithError(made ? "not made afresh" : made.error().message.c_str());
                break;
            }
            benchmark::DoNotOptimize(made);
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    BENCHMARK(BM_ThumbnailColdLargePicture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace pelmor
