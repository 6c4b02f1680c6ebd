// The disk part of the skill listing (five skills roots, the front matter of each SKILL.md)
// beside `find <roots> -maxdepth 2 -name SKILL.md -exec head -c 65536 {} +` on the same tree,
// in the same run: 500 skill folders in the user's first root, each SKILL.md a front matter
// and about 2 KiB of body. The tree is made once in a temporary folder, which is HOME and the
// application home for the run.
#include "agent/tool/skills_listing.hpp"
#include "platform/process.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace pelmor;
namespace fs = std::filesystem;

namespace {

fs::path const& skills_bench_home()
{
    static fs::path const home = [] {
        auto dir = fs::temp_directory_path() / ("pelmor-skills-bench-" + std::to_string(platform::current_process_id()));
        auto root = dir / ".dovu" / "skills";
        for (int i = 0; i < 500; ++i) {
            auto folder = root / ("skill-" + std::to_string(i));
            fs::create_directories(folder);
            std::ofstream out(folder / "SKILL.md");
            out << "---\nname: skill-" << i << "\ndescription: Does task " << i << " for the bench\n---\n\n# Skill\n\n"
                << std::string(2048, 'x') << "\n";
        }
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("PELMOR_GUI_HOME", (dir / "app").c_str(), 1);
        return dir;
    }();
    return home;
}

void bm_skills_disk_scan(benchmark::State& state)
{
    skills_bench_home();
    std::size_t found = 0;
    for (auto _ : state) {
        auto skills = discover_disk_skills(std::nullopt);
        found = skills.size();
        benchmark::DoNotOptimize(skills);
    }
    state.counters["skills"] = static_cast<double>(found);
}

void bm_skills_find_head(benchmark::State& state)
{
    auto const& home = skills_bench_home();
    for (auto _ : state) {
        platform::SpawnRequest request;
        request.program = "find";
        request.args = { (home / ".dovu" / "skills").string(), (home / ".pelmor" / "skills").string(), (home / "app" / "agent-home" / "skills").string(),
            "-maxdepth", "2", "-name", "SKILL.md", "-exec", "head", "-c", "65536", "{}", "+" };
        auto run = platform::run_to_completion(request);
        benchmark::DoNotOptimize(run);
    }
}

} // namespace

BENCHMARK(bm_skills_disk_scan)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_skills_find_head)->Unit(benchmark::kMillisecond);
