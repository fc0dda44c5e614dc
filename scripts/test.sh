#!/usr/bin/env bash
# Installs what is needed, builds both builds and runs all their tests:
#   linux (native), linux-asan (the pure parts under AddressSanitizer + UBSan), win32 (under Wine).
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

# The services the tests talk to: a display, the loopback HTTP servers and the proxy.
XVFB_PID=""
cleanup() {
  [ -x scripts/test-services.sh ] && scripts/test-services.sh stop >/dev/null 2>&1
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  ( zv_wine_env win64 && "$WINESERVER" -k 2>/dev/null )
  [ "$RUNS_32BIT" = 1 ] && ( zv_wine_env win32 && "$WINESERVER" -k 2>/dev/null )
}
trap cleanup EXIT

display=91
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
# -noreset: by default Xvfb resets when its last client leaves and drops connections meanwhile.
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$LOGS/xvfb.log" 2>&1 &
XVFB_PID=$!
export DISPLAY=":$display"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

if [ -x scripts/test-services.sh ]; then
  services="$(scripts/test-services.sh start)" || { echo "test: the test services did not start"; exit 1; }
  eval "$services"
fi

status=0
summaries=()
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

# A Windows build's tests under Wine: its own prefix and one persistent server for all of them,
# the first start of Wine paid once.
test_windows() {  # test_windows <preset> <summary label>
  local preset="$1" label="$2"
  (
    zv_wine_env "$preset"
    "$WINESERVER" -p
    "$WINELOADER" cmd /c exit 0 >/dev/null 2>&1
    test_preset "$preset" "$label"
    "$WINESERVER" -k 2>/dev/null
    printf '%s\n' "${summaries[-1]}" >"$LOGS/$preset-summary"
    exit "$status"
  ) || status=1
  summaries+=("$(cat "$LOGS/$preset-summary" 2>/dev/null || echo "$label: no ctest summary")")
}

build linux && test_preset linux "linux: "
build linux-asan text_tests regex_tests convert_tests webtext_tests && test_preset linux-asan "linux-asan: "
if [ "$RUNS_32BIT" = 1 ]; then
  build win32 && test_windows win32 "win32: "
else
  build win32 && summaries+=("win32: built; tests not run (this machine cannot execute 32-bit code)")
  build win64 && test_windows win64 "win64 stand-in for win32 under 64-bit Wine: "
fi

echo
echo "== Summary"
printf '%s\n' "${summaries[@]}"
[ "$status" -eq 0 ] && echo "ALL TESTS PASSED" || echo "SOME BUILD OR TEST FAILED"
exit "$status"
