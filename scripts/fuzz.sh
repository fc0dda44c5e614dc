#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The libFuzzer targets of fuzz/ (preset fuzz: clang, AddressSanitizer + UndefinedBehaviorSanitizer).
#
#   scripts/fuzz.sh check
#       Builds the targets, then runs each for a fixed number of runs (ZV_FUZZ_RUNS, 2000) from its
#       seed corpus with a fixed seed, so that every run of the check does the same. Prints one line
#       per target and "fuzz: N passed, M failed"; exits non-zero when a build or a target fails.
#   scripts/fuzz.sh run [TARGET|all] [SECONDS] [libFuzzer options...]
#       Fuzzes one target (or all, one after another) for SECONDS each (default 300). New inputs
#       are kept in $ZV_FUZZ_WORK/<target>/corpus (default /tmp/zv-fuzz), outside the tree, and
#       reused by the next run; a failing input is written next to it.
#
# Targets are named by their file: fuzz/text_fuzz.cpp is "text" (program build/fuzz/fuzz/fuzz_text).
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
JOBS="${ZV_JOBS:-2}"
RUNS="${ZV_FUZZ_RUNS:-2000}"
WORK="${ZV_FUZZ_WORK:-/tmp/zv-fuzz}"

all_targets() {
  local f
  for f in "$ROOT"/fuzz/*_fuzz.cpp; do
    f="${f##*/}"
    echo "${f%_fuzz.cpp}"
  done
}

build() {
  local log="$BUILD/build.log"
  mkdir -p "$BUILD"
  if ! { cmake --preset fuzz >"$log" 2>&1 && cmake --build --preset fuzz -j "$JOBS" >>"$log" 2>&1; }; then
    tail -n 40 "$log"
    echo "fuzz: build failed (see $log)"
    return 1
  fi
}

# The options every run of a target takes: its dictionary, and a time limit per input, so that a
# search that does not end shows as a failure. A search that runs away ends at the engine's bound
# of work after several seconds (more under the sanitizers and a busy machine): the limit is well
# above that.
target_options() {
  local t="$1"
  local opts=(-timeout=60 -print_final_stats=1)
  [ -f "$ROOT/fuzz/dict/$t.dict" ] && opts+=("-dict=$ROOT/fuzz/dict/$t.dict")
  printf '%s\n' "${opts[@]}"
}

check() {
  build || return 1
  local logs="$BUILD/logs" artifacts="$BUILD/artifacts" passed=0 failed=0 t
  mkdir -p "$logs" "$artifacts"
  for t in $(all_targets); do
    local bin="$BUILD/fuzz/fuzz_$t" log="$logs/$t.log" scratch start end
    if [ ! -x "$bin" ]; then
      echo "fuzz_$t: FAILED (no program $bin)"
      failed=$((failed + 1))
      continue
    fi
    # New inputs go to a scratch directory; the seed corpus in the tree is only read.
    scratch="$(mktemp -d)"
    rm -f "$artifacts/$t-"*
    start=$(date +%s.%N)
    mapfile -t opts < <(target_options "$t")
    "$bin" -runs="$RUNS" -seed=1 "${opts[@]}" -artifact_prefix="$artifacts/$t-" \
      "$scratch" "$ROOT/fuzz/corpus/$t" >"$log" 2>&1
    local rc=$?
    end=$(date +%s.%N)
    rm -rf "$scratch"
    local secs
    secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    if [ "$rc" -eq 0 ] && grep -q "^Done $RUNS runs" "$log"; then
      echo "fuzz_$t: passed ($RUNS runs, ${secs} s)"
      passed=$((passed + 1))
    else
      local input
      input="$(ls "$artifacts/$t-"* 2>/dev/null | head -n 1)"
      grep -E 'check failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' -A1 "$log" | head -n 4
      echo "fuzz_$t: FAILED (exit code $rc${input:+, input $input}; log $log)"
      failed=$((failed + 1))
    fi
  done
  echo "fuzz: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

run() {
  local which="${1:-all}" seconds="${2:-300}"
  shift $(($# < 2 ? $# : 2))
  local targets=()
  if [ "$which" = all ]; then
    mapfile -t targets < <(all_targets)
  elif [ -f "$ROOT/fuzz/${which}_fuzz.cpp" ]; then
    targets=("$which")
  else
    echo "fuzz: no target '$which' (targets: $(all_targets | tr '\n' ' '))"
    return 2
  fi
  build || return 1
  local status=0 t
  for t in "${targets[@]}"; do
    local dir="$WORK/$t" rc
    mkdir -p "$dir/corpus"
    mapfile -t opts < <(target_options "$t")
    echo "== fuzz_$t for $seconds s (corpus $dir/corpus, log $dir/fuzz.log)"
    "$BUILD/fuzz/fuzz_$t" -max_total_time="$seconds" "${opts[@]}" -artifact_prefix="$dir/" "$@" \
      "$dir/corpus" "$ROOT/fuzz/corpus/$t" >"$dir/fuzz.log" 2>&1
    rc=$?
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)|check failed|ERROR:|runtime error' "$dir/fuzz.log" | head -n 6
    if [ "$rc" -ne 0 ]; then
      echo "fuzz_$t: FAILED (exit code $rc); inputs: $(ls "$dir"/crash-* "$dir"/timeout-* "$dir"/leak-* "$dir"/oom-* 2>/dev/null | tr '\n' ' ')"
      status=1
    else
      echo "fuzz_$t: no failure in $seconds s"
    fi
  done
  return "$status"
}

case "${1:-}" in
  check) check ;;
  run) shift; run "$@" ;;
  *)
    sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
