#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs Zorvane on this machine: installs what is needed, builds the linux release, starts our
# short-link service on loopback (unless our service already answers there: anything else there
# stops the script, saying so) and opens the window; the service stops again when the window
# closes. Without a display there is no window: the script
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

# The program's short-link endpoint and domain, as built in.
ENDPOINT="$(sed -n 's/^ZORVANE_SHORTLINK_ENDPOINT:STRING=//p' "$BUILD/CMakeCache.txt")"
DOMAIN="$(sed -n 's/^ZORVANE_SHORTLINK_DOMAIN:STRING=//p' "$BUILD/CMakeCache.txt")"
HOSTPORT="${ENDPOINT#http://}"
HOST="${HOSTPORT%%:*}"
PORT="${HOSTPORT##*:}"
[ "$PORT" = "$HOSTPORT" ] && PORT=80

SERVICE_PID=""
stop_service() { [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null; true; }
trap stop_service EXIT

answers() { (exec 3<>"/dev/tcp/$HOST/$PORT") 2>/dev/null; }
# Our service's health answer (/healthz: 200 "ok" or 503 "unavailable") carries the header
# "Server: zorvane-shortlink"; anything else at the endpoint is not our service.
health() { curl -s -i --max-time 5 --noproxy '*' "$ENDPOINT/healthz" 2>/dev/null || true; }

if answers; then
  # Something holds the endpoint (the user's socket-activated service, a service started by
  # hand, or another program): rely on it only when it is our service.
  head="$(health | head -c 2000 | tr -d '\r')"
  answer="$(sed '1,/^$/d' <<<"$head" | head -c 200 | tr -s '\n' ' ')"
  if ! grep -qi '^server: zorvane-shortlink$' <<<"$head"; then
    echo "run: something answers at $ENDPOINT, but it is not zorvane-shortlink (its /healthz answered:" \
         "\"${answer:-nothing}\"): the program would take its answers for short links. Stop what holds" \
         "port $PORT (ss -ltnp 'sport = :$PORT' names it) and run again."
    exit 1
  elif head -n 1 <<<"$head" | grep -q '^HTTP/[0-9.]* 200'; then
    echo "run: our short-link service already answers at $ENDPOINT"
  else
    echo "run: our short-link service answers at $ENDPOINT, but reports a fault: $answer(its log," \
         "or /healthz on its administration listener, says what fails)"
  fi
elif [ -x "$BUILD/src/shortlink/zorvane-shortlink" ]; then
  "$BUILD/src/shortlink/zorvane-shortlink" --listen "$HOST" --port "$PORT" --default-domain "$DOMAIN" \
    >"$LOG/shortlink.log" 2>&1 &
  SERVICE_PID=$!
  for _ in $(seq 50); do answers && break; sleep 0.1; done
  if ! answers; then
    tail -n 5 "$LOG/shortlink.log"
    echo "run: the short-link service did not start at $ENDPOINT (log: $LOG/shortlink.log)"
    exit 1
  fi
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
