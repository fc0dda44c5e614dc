#!/usr/bin/env bash
# Installs what is needed, builds both builds and runs all their tests:
#   linux (native), linux-asan (every test under AddressSanitizer + UBSan), win32 (under Wine).
# On a machine that cannot execute 32-bit code the win32 build is still built, and the same Windows
# sources are tested as the win64 build under 64-bit Wine in its place.
# Exits non-zero when any build or test fails; prints ctest's summary of each build at the end.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
LOGS="$ROOT/build/logs"
JOBS="${ZV_JOBS:-$(nproc)}"

bash scripts/setup.sh || { echo "test: set-up failed"; exit 1; }
mkdir -p "$LOGS"

# shellcheck source=wine-env.sh
. scripts/wine-env.sh
# Found out once, by a real attempt: can this machine execute 32-bit code at all?
RUNS_32BIT=0
zv_runs_32bit && RUNS_32BIT=1

# CTest's fixtures start what the tests need (a display, the loopback services, the Wine server)
# and stop it again; should ctest itself be killed, whatever they left is stopped here.
cleanup() {
  local d p k
  for d in build/*/test-fixtures; do
    [ -d "$d" ] || continue
    p="$(basename "$(dirname "$d")")"
    case "$p" in
      win32 | win64) bash tests/support/fixture.sh wine stop "$d" "$p" >/dev/null 2>&1 ;;
    esac
    for k in display services; do bash tests/support/fixture.sh "$k" stop "$d" >/dev/null 2>&1; done
  done
}
trap cleanup EXIT

status=0
summaries=()

# The house style first, so that drift fails early.
if bash scripts/lint.sh format | tee "$LOGS/format.log" | tail -n 1 | grep -q '^format: all'; then
  summaries+=("format: $(tail -n 1 "$LOGS/format.log" | sed 's/^format: //')")
else
  cat "$LOGS/format.log"
  summaries+=("format: FAILED (scripts/lint.sh format --fix)")
  status=1
fi
build() {  # build <preset> [build targets...]: configure and build; false on failure
  local preset="$1"; shift
  local log="$LOGS/$preset.log" targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  echo "== $preset: configure and build"
  if ! { cmake --preset "$preset" >"$log" 2>&1 &&
         cmake --build --preset "$preset" -j "$JOBS" "${targets[@]}" >>"$log" 2>&1; }; then
    tail -n 60 "$log"
    summaries+=("$preset: BUILD FAILED (see $log)")
    status=1
    return 1
  fi
}

test_preset() {  # test_preset <preset> <summary label>: ctest, its summary line kept
  local preset="$1" label="$2"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$JOBS" 2>&1 | tee "$LOGS/$preset-ctest.log"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -ne 0 ] && status=1
  local summary skipped
  summary="$(grep -E '^[0-9]+% tests passed' "$LOGS/$preset-ctest.log" | tail -n 1)"
  skipped="$(grep -cE '\*\*\*Skipped' "$LOGS/$preset-ctest.log")"
  [ "$skipped" -gt 0 ] && summary="$summary ($skipped skipped)"
  summaries+=("$label${summary:-no ctest summary (exit code $rc)}")
}

build linux && test_preset linux "linux: "
build linux-asan && test_preset linux-asan "linux-asan: "
# The short-link service and its tests under ThreadSanitizer (its own small build).
build linux-tsan && test_preset linux-tsan "linux-tsan (short-link service): "
if [ "$RUNS_32BIT" = 1 ]; then
  build win32 && test_preset win32 "win32: "
else
  build win32 && summaries+=("win32: built; tests not run (this machine cannot execute 32-bit code)")
  build win64 && test_preset win64 "win64 stand-in for win32 under 64-bit Wine: "
fi

# The Debian package of the release build: lintian, then installed into a Debian root of its own
# (made once and cached) and run there; and run.sh against what answers at the endpoint.
echo "== package: build, lintian, install into a root of its own"
ZV_JOBS="$JOBS" bash scripts/package.sh --test 2>&1 | tee "$LOGS/package.log"
if [ "${PIPESTATUS[0]}" -eq 0 ]; then
  summaries+=("package: $(grep -E '^package: lintian' "$LOGS/package.log" | sed 's/^package: //'); installed and run: passed")
else
  summaries+=("package: FAILED (see $LOGS/package.log)")
  status=1
fi

# The fuzz targets (clang, libFuzzer): a short, fixed run of each from its seed corpus.
echo "== fuzz: build and short runs"
ZV_JOBS="$JOBS" bash scripts/fuzz.sh check 2>&1 | tee "$LOGS/fuzz.log"
[ "${PIPESTATUS[0]}" -ne 0 ] && status=1
summaries+=("$(grep -E '^fuzz: ' "$LOGS/fuzz.log" | tail -n 1 || true)")

echo
echo "== Summary"
printf '%s\n' "${summaries[@]}"
[ "$status" -eq 0 ] && echo "ALL TESTS PASSED" || echo "SOME BUILD OR TEST FAILED"
exit "$status"
