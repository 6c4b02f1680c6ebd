#!/bin/sh
# models_aux_headless's run of the agent tool against running that tool directly, with the fake
# tool answering at once. Ours runs inside one process, as the application runs it; the direct
# run is the same call started with posix_spawn and waited for. Both are medians per run, taken
# alternately in one process. The aim: ours within 1.2 times the direct run.
# Usage: bench/aux_headless_bench.sh [build dir] [runs]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build/release"}
runs=${2:-30}
tool="$root/tests/fixtures/fake-agent-tool/pelmor"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export PELMOR_GUI_HOME="$home/app" FAKE_AGENT_MODE=print FAKE_PRINT_OUTPUT=answer
# The fake tool is found as "pelmor" on PATH, as a user's agent tool is.
export PATH="$(dirname "$tool"):$PATH"
set -- $("$build/bench/pelmor_aux_headless_once" "$runs" "$tool")
echo "ours (models_aux_headless): $1 µs per run (median of $runs)"
echo "the tool directly:          $2 µs per run (median of $runs)"
awk -v a="$1" -v b="$2" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN { printf "ratio: %.2fx (load %s)\n", a / b, load }'
