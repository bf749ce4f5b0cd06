#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a number of seconds each.
#   run-fuzzers.sh BUILD_DIR SECONDS
# Each target first replays its regression inputs (what earlier runs found, kept in the repo
# under fuzz/regressions/<target>), then fuzzes from its seed corpus (fuzz/corpus/<target>)
# plus the inputs it found before in BUILD_DIR. A crash leaves its input in
# BUILD_DIR/fuzz-findings; keep it under regressions/ once the fault is fixed.
set -euo pipefail

build=${1:?build directory}
seconds=${2:?seconds per target}
root=$(cd "$(dirname "$0")/../.." && pwd)
findings="$build/fuzz-findings"
mkdir -p "$findings"

targets=(
  "host/tests/fuzz:$build/host/tests/fuzz_runtime_config"
  "host/tests/fuzz:$build/host/tests/fuzz_service_answer"
  "host/tests/fuzz:$build/host/tests/fuzz_asset_lookup"
  "host/tests/fuzz:$build/host/tests/fuzz_page_call"
  "host/tests/fuzz:$build/host/tests/fuzz_deep_link"
  "host/tests/fuzz:$build/host/tests/fuzz_runtime_sequence"
  "localservice/tests/fuzz:$build/localservice/tests/fuzz_localservice_requests"
)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
summary=()
for entry in "${targets[@]}"; do
  dir=$root/${entry%%:*}
  binary=${entry#*:}
  name=$(basename "$binary")
  seeds=$dir/corpus/$name
  regressions=$dir/regressions/$name
  found=$build/fuzz-corpus/$name
  mkdir -p "$found"
  log=$findings/$name.log
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! "$binary" "$regressions"/* >"$log" 2>&1; then
      echo "$name: a regression input fails again (see $log)" >&2
      status=1
      continue
    fi
  fi
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/$name-" "$found" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    summary+=("$name: ${runs:-?} executions in ${seconds} s, nothing found")
  else
    summary+=("$name: FOUND A FAULT (input and log in $findings)")
    status=1
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
