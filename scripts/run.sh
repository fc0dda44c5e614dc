#!/usr/bin/env bash
# Runs Zorvane on this machine: installs what is needed, builds the linux release, starts our
# short-link service on loopback (unless one already answers there) and opens the window; the
# service stops again when the window closes. Without a display there is no window: the script
# says so and converts an example share address with zorvane-convert instead.
#
#   scripts/run.sh                 the window
#   scripts/run.sh ADDRESS...      no window: converts the addresses and prints the short links
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD="$ROOT/build/release"
LOG="$ROOT/build/logs"
mkdir -p "$LOG"

bash scripts/setup.sh >"$LOG/run-setup.log" 2>&1 || { cat "$LOG/run-setup.log"; echo "run: set-up failed"; exit 1; }
echo "run: building the linux release (log: $LOG/run-build.log)"
if ! { cmake --preset linux-release >"$LOG/run-build.log" 2>&1 &&
       cmake --build --preset linux-release -j "$(nproc)" >>"$LOG/run-build.log" 2>&1; }; then
  tail -n 40 "$LOG/run-build.log"; echo "run: the build failed"; exit 1
fi

# The program's short-link endpoint, as built in.
ENDPOINT="$(sed -n 's/^ZORVANE_SHORTLINK_ENDPOINT:STRING=//p' "$BUILD/CMakeCache.txt")"
HOSTPORT="${ENDPOINT#http://}"
HOST="${HOSTPORT%%:*}"
PORT="${HOSTPORT##*:}"
[ "$PORT" = "$HOSTPORT" ] && PORT=80

SERVICE_PID=""
stop_service() { [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null; true; }
trap stop_service EXIT

# Ours names itself on /healthz (200 or 503); anything else on the port is not ours.
if curl -sS --max-time 2 "$ENDPOINT/healthz" 2>/dev/null | grep -q '^zorvane-shortlink:'; then
  echo "run: zorvane-shortlink already answers at $ENDPOINT"
elif (exec 3<>"/dev/tcp/$HOST/$PORT") 2>/dev/null; then
  echo "run: something that is not zorvane-shortlink answers at $ENDPOINT: conversions will end in \"?.mp3\""
elif [ -x "$BUILD/src/shortlink/zorvane-shortlink" ]; then
  "$BUILD/src/shortlink/zorvane-shortlink" --listen "$HOST" --port "$PORT" >"$LOG/shortlink.log" 2>&1 &
  SERVICE_PID=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/$HOST/$PORT") 2>/dev/null && break; sleep 0.1; done
  echo "run: short-link service started at $ENDPOINT (log: $LOG/shortlink.log)"
else
  echo "run: no short-link service at $ENDPOINT: conversions will end in \"?.mp3\""
fi

if [ $# -gt 0 ]; then
  "$BUILD/src/app/zorvane-convert" "$@"
elif [ -z "${DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY is not set), so no window. Converting an example instead:"
  echo "  $BUILD/src/app/zorvane-convert http://www.vdisk.cn/down/index/12345678"
  "$BUILD/src/app/zorvane-convert" http://www.vdisk.cn/down/index/12345678
else
  echo "run: starting Zorvane"
  set +e
  "$BUILD/src/app/zorvane"
  code=$?
  set -e
  echo "run: Zorvane ended with code $code"
  exit "$code"
fi
