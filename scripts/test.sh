#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is needed, builds every build and runs their tests:
#   linux (native), linux-asan (every test under AddressSanitizer + UBSan), win32 (the program
#   that ships, under 32-bit Wine: natively, or through QEMU user mode where the kernel cannot
#   execute 32-bit code, as scripts/setup.sh arranges), win64 (the same Windows sources as 64-bit
#   code: built, so that they stay 64-bit clean; its tests are for `ctest --preset win64`).
# Exits non-zero when any build or test fails; prints ctest's summary of each build at the end,
# and the time each part took.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
LOGS="$ROOT/build/logs"
JOBS="${ZV_JOBS:-$(nproc)}"

bash scripts/setup.sh || { echo "test: set-up failed"; exit 1; }
SETUP_SECONDS=$SECONDS
mkdir -p "$LOGS"

# shellcheck source=wine-env.sh
. scripts/wine-env.sh
# How this machine executes 32-bit code, found out by a real attempt.
WAY_32BIT="$(zv_32bit_way)"

# CTest's fixtures start what the tests need (a display, the loopback services, the Wine server)
# and stop it again; should ctest itself be killed, whatever they left is stopped here.
declare -A beside_pid=() beside_start=()
cleanup() {
  local d p k
  [ -n "${root_pid:-}" ] && pkill -TERM -P "$root_pid" 2>/dev/null && kill "$root_pid" 2>/dev/null
  for p in "${beside_pid[@]}"; do
    pkill -TERM -P "$p" 2>/dev/null && kill "$p" 2>/dev/null
  done
  for d in build/*/test-fixtures; do
    [ -d "$d" ] || continue
    p="$(basename "$(dirname "$d")")"
    case "$p" in
      win32 | win64) bash tests/support/fixture.sh wine stop "$d" "$p" >/dev/null 2>&1 ;;
    esac
    for k in display services; do bash tests/support/fixture.sh "$k" stop "$d" >/dev/null 2>&1; done
    bash tests/shortlink/postgres.sh fixture stop "$d" >/dev/null 2>&1
  done
}
trap cleanup EXIT

status=0
summaries=()
timings=("set-up ${SETUP_SECONDS} s")

# The house style first, so that drift fails early.
if bash scripts/lint.sh format | tee "$LOGS/format.log" | tail -n 1 | grep -q '^format: all'; then
  summaries+=("format: $(tail -n 1 "$LOGS/format.log" | sed 's/^format: //')")
else
  cat "$LOGS/format.log"
  summaries+=("format: FAILED (scripts/lint.sh format --fix)")
  status=1
fi
if ! bash scripts/lint.sh licence >"$LOGS/licence.log"; then
  cat "$LOGS/licence.log"
  summaries+=("licence: FAILED (scripts/lint.sh licence --fix)")
  status=1
fi
build() {  # build <preset> [build targets...]: configure and build; false on failure
  local preset="$1"; shift
  local log="$LOGS/$preset.log" targets=() start=$SECONDS
  [ $# -gt 0 ] && targets=(--target "$@")
  echo "== $preset: configure and build"
  if ! { cmake --preset "$preset" >"$log" 2>&1 &&
         cmake --build --preset "$preset" -j "$JOBS" "${targets[@]}" >>"$log" 2>&1; }; then
    tail -n 60 "$log"
    summaries+=("$preset: BUILD FAILED (see $log)")
    status=1
    return 1
  fi
  timings+=("$preset build $((SECONDS - start)) s")
}

# build_beside <preset>: configures and builds in the background at the lowest priority, while tests
# run that leave a processor idle much of the time (one window at a time, servers, time-outs);
# build_wait <preset> waits for it and records it as build does.
build_beside() {
  local preset="$1" log="$LOGS/$1.log"
  echo "== $preset: configure and build, beside the tests (lowest priority)"
  (nice -n 19 cmake --preset "$preset" >"$log" 2>&1 &&
     nice -n 19 cmake --build --preset "$preset" -j "$JOBS" >>"$log" 2>&1) &
  beside_pid[$preset]=$!
  beside_start[$preset]=$SECONDS
}
build_wait() {
  local preset="$1" log="$LOGS/$1.log" start=$SECONDS
  if ! wait "${beside_pid[$preset]}"; then
    tail -n 60 "$log"
    summaries+=("$preset: BUILD FAILED (see $log)")
    status=1
    return 1
  fi
  timings+=("$preset build $((SECONDS - ${beside_start[$preset]})) s (beside tests; $((SECONDS - start)) s after them)")
}

# test_preset <preset> <summary label> [ctest arguments...]: ctest, its summary line kept
test_preset() {
  local preset="$1" label="$2" start=$SECONDS
  shift 2
  # What the supervisor of the Windows-side tests (tests/support/supervise.py) reports: overruns,
  # processes left running, the emulator's second tries and the cases skipped under Wine.
  local diag="$ROOT/build/$preset/test-diagnostics"
  rm -rf "$diag"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$JOBS" "$@" 2>&1 | tee "$LOGS/$preset-ctest.log"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -ne 0 ] && status=1
  local summary skipped n
  summary="$(grep -E '^[0-9]+% tests passed' "$LOGS/$preset-ctest.log" | tail -n 1)"
  skipped="$(grep -cE '\*\*\*Skipped' "$LOGS/$preset-ctest.log")"
  [ -f "$diag/skipped.txt" ] && skipped=$((skipped + $(wc -l <"$diag/skipped.txt")))
  [ "$skipped" -gt 0 ] && summary="$summary ($skipped skipped)"
  if [ -f "$diag/overruns.txt" ]; then
    n=$(wc -l <"$diag/overruns.txt")
    summary="$summary ($n overran and were ended with every process they started: $diag/overruns.txt)"
    cat "$diag/overruns.txt"
  fi
  if [ -f "$diag/leftovers.txt" ]; then
    n=$(wc -l <"$diag/leftovers.txt")
    summary="$summary ($n left processes running, ended: $diag/leftovers.txt)"
    cat "$diag/leftovers.txt"
  fi
  if [ -f "$diag/second-tries.txt" ]; then
    n=$(wc -l <"$diag/second-tries.txt")
    summary="$summary ($n run again after the emulator's faulty process exit: $diag/second-tries.txt)"
    cat "$diag/second-tries.txt"
  fi
  summaries+=("$label${summary:-no ctest summary (exit code $rc)}")
  timings+=("$preset tests $((SECONDS - start)) s")
}

if build linux; then
  build_beside linux-asan
  test_preset linux "linux: "
else
  build_beside linux-asan
fi
# The Debian package of the release build, checked by lintian. The Debian root that its tests
# install it into is made meanwhile (mostly downloading and unpacking, the first time), while the
# other builds build and test. The Windows packages follow the win32 build, below.
echo "== package: build, lintian"
start=$SECONDS
root_pid=
if ZV_JOBS="$JOBS" bash scripts/package.sh --deb 2>&1 | tee "$LOGS/package.log"; [ "${PIPESTATUS[0]}" -eq 0 ]; then
  bash scripts/package.sh --root >"$LOGS/package-root.log" 2>&1 &
  root_pid=$!
fi
timings+=("package build $((SECONDS - start)) s")
# The short-link service and its tests under ThreadSanitizer (its own small build) builds beside
# the AddressSanitizer tests.
if build_wait linux-asan; then
  build_beside linux-tsan
  test_preset linux-asan "linux-asan: "
else
  build_beside linux-tsan
fi
build_wait linux-tsan && test_preset linux-tsan "linux-tsan (short-link service): "
# The Windows ZIP and installer beside the Debian package: from the win32 build just made, which
# package.sh finds current and does not build again.
package_windows() {
  local start=$SECONDS
  echo "== package: the Windows ZIP and installer"
  if ZV_JOBS="$JOBS" bash scripts/package.sh --windows 2>&1 | tee "$LOGS/package-windows.log"; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    summaries+=("package (Windows): $(sed -n 's/^package: \(.*\) ([0-9]* KiB)$/\1/p' "$LOGS/package-windows.log" |
                                     xargs -r -n 1 basename | paste -sd ' ') made in build/release/packages")
  else
    summaries+=("package (Windows): FAILED (see $LOGS/package-windows.log)")
    status=1
  fi
  timings+=("Windows packages $((SECONDS - start)) s")
}
# The program that ships. Its tests need 32-bit code to run: the set-up made it run, or said why not.
if zv_runs_32bit; then
  # Under QEMU user mode a Wine process is now and then killed or crashes as it ends, after its
  # tests passed: the supervisor runs only such a program once more, and the summary says so.
  # The emulated tests run one window at a time: win64 builds beside them.
  if build win32; then
    package_windows
    build_beside win64
    test_preset win32 "win32 under 32-bit Wine ($WAY_32BIT): "
  else
    build_beside win64
  fi
else
  build win32 && package_windows
  build_beside win64
  summaries+=("win32: tests NOT run: this machine $WAY_32BIT")
  status=1
fi
# The Windows sources as 64-bit code stay clean: built, without warnings. Their tests are not run
# here: the win32 run tests the same sources as the program that ships, and under 64-bit Wine even
# those without a window took another 260 s on a busy machine (`ctest --preset win64` runs them).
build_wait win64 && summaries+=("win64: built (tests: ctest --preset win64)")

# The package installed into its Debian root (made once and cached) and run there; and run.sh
# against what answers at the endpoint.
echo "== package: install into a root of its own"
start=$SECONDS
if [ -z "$root_pid" ]; then
  summaries+=("package: FAILED (see $LOGS/package.log)")
  status=1
elif ! wait "$root_pid"; then
  cat "$LOGS/package-root.log"
  summaries+=("package: the Debian root could not be made (see $LOGS/package-root.log)")
  status=1
else
  cat "$LOGS/package-root.log"
  timings+=("package root wait $((SECONDS - start)) s")
  bash scripts/package.sh --test-built 2>&1 | tee "$LOGS/package-test.log"
  if [ "${PIPESTATUS[0]}" -eq 0 ]; then
    summaries+=("package: $(grep -E '^package: lintian' "$LOGS/package.log" | sed 's/^package: //'); installed and run: passed")
  else
    summaries+=("package: FAILED (see $LOGS/package-test.log)")
    status=1
  fi
fi
timings+=("package tests $((SECONDS - start)) s")

# The fuzz targets (clang, libFuzzer): a short, fixed run of each from its seed corpus.
echo "== fuzz: build and short runs"
start=$SECONDS
ZV_JOBS="$JOBS" bash scripts/fuzz.sh check 2>&1 | tee "$LOGS/fuzz.log"
[ "${PIPESTATUS[0]}" -ne 0 ] && status=1
summaries+=("$(grep -E '^fuzz: ' "$LOGS/fuzz.log" | tail -n 1 || true)")
timings+=("fuzz $((SECONDS - start)) s")

echo
echo "== Summary"
printf '%s\n' "${summaries[@]}"
printf 'time: '; printf '%s, ' "${timings[@]}"; echo "in all $SECONDS s"
[ "$status" -eq 0 ] && echo "ALL TESTS PASSED" || echo "SOME BUILD OR TEST FAILED"
exit "$status"
