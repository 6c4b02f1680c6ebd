#!/bin/sh
# models_aux_headless's run of the agent tool against running that tool directly, with the fake
# tool answering at once (hyperfine when installed, else a plain loop). The aim: the run within
# 1.2 times the direct call. Usage: bench/aux_headless_bench.sh [build dir] [runs]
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
ours="$build/bench/pelmor_aux_headless_once"
direct="$tool --no-auto-update -p hello -m m --always-approve --max-turns 8 --effort low --output-format plain"
if command -v hyperfine >/dev/null 2>&1; then
    hyperfine --warmup 3 --runs "$runs" -N "$ours" "$direct"
else
    time_of() { start=$(date +%s%N); i=0; while [ $i -lt "$runs" ]; do "$@" >/dev/null; i=$((i + 1)); done; echo $(( ($(date +%s%N) - start) / runs / 1000 )); }
    echo "ours (models_aux_headless work): $(time_of "$ours") µs per run"
    # shellcheck disable=SC2086
    echo "the tool directly:               $(time_of $direct) µs per run"
fi
