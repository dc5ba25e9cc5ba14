#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR over its seed corpus (corpus/<target>/) for a fixed number of
# inputs and fails on the first finding. New inputs go to a scratch folder; the seed corpus is only read.
set -euo pipefail
build=${1:?usage: fuzz/run-short.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
runs=${ORVANE_FUZZ_RUNS:-20000}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for corpus in "$here"/corpus/*/; do
  target=$(basename "$corpus")
  exe="$build/fuzz/fuzz_$target"
  if [ ! -x "$exe" ]; then
    echo "fuzz: $target: $exe is missing" >&2
    status=1
    continue
  fi
  # A target whose every input streams the device in real time names its own count in corpus/<target>.runs.
  target_runs=$runs
  if [ -z "${ORVANE_FUZZ_RUNS:-}" ] && [ -f "$here/corpus/$target.runs" ]; then target_runs=$(cat "$here/corpus/$target.runs"); fi
  scratch=$(mktemp -d)
  log="$scratch/log"
  # The targets check the driver's pool themselves after every input; libFuzzer's own per-input leak
  # scan would only see the machine's long-lived buffers (trace sink, registry) and cost most of the time.
  if "$exe" -runs="$target_runs" -seed=1 -max_len=4096 -timeout=20 -rss_limit_mb=4096 -detect_leaks=0 -print_final_stats=1 \
      -artifact_prefix="$scratch/" "$scratch" "$corpus" >"$log" 2>&1; then
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz: $target: no finding in ${executed:-$target_runs} inputs"
    rm -rf "$scratch"
  else
    tail -60 "$log" >&2
    echo "fuzz: $target: FINDING (artifacts and log in $scratch)" >&2
    status=1
  fi
done
exit $status
