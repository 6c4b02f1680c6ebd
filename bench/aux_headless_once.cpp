// One models_aux_headless run (run_aux_headless, as the command runs it on the blocking pool),
// for bench/aux_headless_bench.sh, which measures it against running the agent tool directly.
#include "agent/aux_models/aux_runs.hpp"

#include <cstdio>

int main()
{
    auto answer = pelmor::run_aux_headless("m", "hello", 8);
    if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().message.c_str());
        return 1;
    }
    std::fwrite(answer->data(), 1, answer->size(), stdout);
    return 0;
}
