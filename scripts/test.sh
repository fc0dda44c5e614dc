#!/usr/bin/env bash
# Installs what is needed, builds both builds and runs all their tests:
#   linux (native), linux-asan (every test under AddressSanitizer + UBSan), win32 (under Wine).
# Exits non-zero when any build or test fails; prints ctest's summary of each build at the end.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
LOGS="$ROOT/build/logs"
JOBS="${ZV_JOBS:-$(nproc)}"

bash scripts/setup.sh || { echo "test: set-up failed"; exit 1; }
mkdir -p "$LOGS"

export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-zorvane}" WINEARCH=win32 WINEDEBUG=-all

# The services the tests talk to: a display, the loopback HTTP servers and the proxy.
XVFB_PID=""
cleanup() {
  [ -x scripts/test-services.sh ] && scripts/test-services.sh stop >/dev/null 2>&1
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  wineserver -k 2>/dev/null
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

# One persistent Wine server for all win32 tests; the first start of Wine is paid here once.
LC_ALL=zh_CN.UTF-8 wineserver -p
LC_ALL=zh_CN.UTF-8 wine cmd /c exit 0 >/dev/null 2>&1

status=0
summaries=()
run_build() {  # run_build <preset> [build targets...]
  local preset="$1"; shift
  local log="$LOGS/$preset.log" targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  echo "== $preset: configure and build"
  if ! { cmake --preset "$preset" >"$log" 2>&1 &&
         cmake --build --preset "$preset" -j "$JOBS" "${targets[@]}" >>"$log" 2>&1; }; then
    tail -n 60 "$log"
    summaries+=("$preset: BUILD FAILED (see $log)")
    status=1
    return
  fi
  echo "== $preset: test"
  local env=()
  [ "$preset" = win32 ] && env=(env LC_ALL=zh_CN.UTF-8)
  "${env[@]}" ctest --preset "$preset" -j "$JOBS" 2>&1 | tee "$LOGS/$preset-ctest.log"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -ne 0 ] && status=1
  local summary
  summary="$(grep -E '^[0-9]+% tests passed' "$LOGS/$preset-ctest.log" | tail -n 1)"
  summaries+=("$preset: ${summary:-no ctest summary (exit code $rc)}")
}

run_build linux
run_build linux-asan
run_build win32

echo
echo "== Summary"
printf '%s\n' "${summaries[@]}"
[ "$status" -eq 0 ] && echo "ALL TESTS PASSED" || echo "SOME BUILD OR TEST FAILED"
exit "$status"
