// models_aux_headless runs (run_aux_headless, as the command runs it on the blocking pool)
// beside the same agent-tool call started directly (posix_spawn and wait, output to
// /dev/null), for bench/aux_headless_bench.sh. One untimed run of each first (the running
// application has located the tool by then), then `runs` timed runs of each, alternating;
// prints both medians in microseconds. Without arguments: one run that prints the answer.
//   pelmor_aux_headless_once [runs <tool path>]
#include "agent/aux_models/aux_runs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

bool aux_once()
{
    auto answer = pelmor::run_aux_headless("m", "hello", 8);
    if (!answer)
        std::fprintf(stderr, "%s\n", answer.error().message.c_str());
    return answer.has_value();
}

// The arguments models_aux_headless hands the tool for this model, prompt and turn count.
bool direct_once(std::string const& tool)
{
    std::vector<std::string> words { tool, "--no-auto-update", "-p", "hello", "-m", "m", "--always-approve",
        "--max-turns", "8", "--effort", "low", "--output-format", "plain" };
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int const spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long long median_of(std::vector<long long> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        auto answer = pelmor::run_aux_headless("m", "hello", 8);
        if (!answer) {
            std::fprintf(stderr, "%s\n", answer.error().message.c_str());
            return 1;
        }
        std::fwrite(answer->data(), 1, answer->size(), stdout);
        return 0;
    }
    auto const runs = std::max(1, std::atoi(argv[1]));
    std::string const tool = argv[2];
    if (!aux_once() || !direct_once(tool))
        return 1;
    std::vector<long long> ours;
    std::vector<long long> direct;
    auto timed = [](auto&& run, std::vector<long long>& into) {
        auto start = std::chrono::steady_clock::now();
        bool const ok = run();
        into.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        return ok;
    };
    for (int i = 0; i < runs; ++i) {
        if (!timed(aux_once, ours) || !timed([&] { return direct_once(tool); }, direct))
            return 1;
    }
    std::printf("%lld %lld\n", median_of(ours), median_of(direct));
    return 0;
}
