#!/bin/sh
# Runs each fuzz target for a bounded time on its seed corpus (fuzz/corpus/
# <target>, read only) and the inputs it found earlier (BUILD/corpus/<target>).
# A crash, a leak, a sanitizer report, an input slower than 10 s or a process
# above 2 GiB fails the run; the input is kept in BUILD/artifacts/.
#
#   scripts/fuzz.sh BUILD SECONDS TARGET...     TARGET: decode, detect, ...
set -eu
cd "$(dirname "$0")/.."
build=$1
seconds=$2
shift 2
mkdir -p "$build/artifacts" "$build/logs"
for target in "$@"; do
  binary="$build/fuzz/fuzz_$target"
  log="$build/logs/$target.log"
  mkdir -p "$build/corpus/$target"
  echo "fuzz: $target for $seconds s (log: $log)"
  # Standard output is closed (-close_fd_mask=1): the library's diagnostics
  # would drown the fuzzer's report, which goes to standard error.
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $target FAILED; the input is in $build/artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(sed -n 's/^#[0-9]*[[:space:]]*DONE[[:space:]]*cov: \([0-9]*\) .*/\1/p' "$log")
  corpus=$(find "$build/corpus/$target" -type f | wc -l)
  echo "fuzz: $target: $runs runs in $seconds s, coverage $cov edges, $corpus inputs kept"
done
