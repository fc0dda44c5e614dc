#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CTest fixtures: start and stop what the tests need, keeping their state in DIR (in the build
# tree), from which tests/support/test-env.sh hands it to each test.
#
#   fixture.sh display  start|stop DIR          an X display: $DISPLAY when it answers, else an Xvfb
#   fixture.sh services start|stop DIR          the loopback HTTP test server and proxy
#   fixture.sh wine     start|stop DIR PRESET   the Windows build's prefix, one persistent wineserver
#   fixture.sh endpoint start|stop DIR PORT     checks that the test endpoint's port is free
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
kind="${1:-}" action="${2:-}" dir="${3:-}"
[ -n "$dir" ] || { echo "usage: $0 display|services|endpoint|wine start|stop DIR [PRESET|PORT]" >&2; exit 2; }
mkdir -p "$dir"

stop_pid_file() {
  local pid
  [ -f "$1" ] || return 0
  pid="$(cat "$1")"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  fi
  rm -f "$1"
}

display_start() {
  stop_pid_file "$dir/xvfb.pid"
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    echo "export DISPLAY=$DISPLAY" >"$dir/display.env"
    echo "fixture: using the display $DISPLAY"
    return 0
  fi
  local n=90 try
  for try in 1 2 3 4 5; do
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    # -noreset: by default Xvfb resets when its last client leaves and drops connections meanwhile.
    setsid Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset </dev/null >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/xvfb.pid"
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && break
      kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null || break
      sleep 0.1
    done
    if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
      echo "export DISPLAY=:$n" >"$dir/display.env"
      echo "fixture: Xvfb on :$n"
      return 0
    fi
    stop_pid_file "$dir/xvfb.pid"   # another server took the number meanwhile: the next one
    n=$((n + 1))
  done
  echo "fixture: no Xvfb could be started; see $dir/xvfb.log" >&2
  return 1
}

# The programs that the tests drive ask 127.0.0.1:PORT, where the tests serve their own short-link
# service: a port held by anything else fails here, saying what holds it.
endpoint_start() {
  local port="${1:?the port of the test endpoint}" holder
  if python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; then
    echo "fixture: the test endpoint's port 127.0.0.1:$port is free"
    return 0
  fi
  holder="$(ss -Hltnp "sport = :$port" 2>/dev/null | grep -o 'users:.*' | head -n 1)"
  echo "fixture: the test endpoint's port 127.0.0.1:$port is busy${holder:+ ($holder)}: the tests that serve" \
       "the programs' short-link service need it. Stop what holds it, or configure this build with another" \
       "-DZORVANE_TEST_SHORTLINK_PORT=..." >&2
  return 1
}

case "$kind/$action" in
  display/start) display_start ;;
  display/stop) stop_pid_file "$dir/xvfb.pid"; rm -f "$dir/display.env" ;;
  services/start)
    ZV_SERVICES_DIR="$dir/services" "$ROOT/scripts/test-services.sh" start >"$dir/services.env.tmp" &&
      mv "$dir/services.env.tmp" "$dir/services.env" && cat "$dir/services.env" ;;
  services/stop) ZV_SERVICES_DIR="$dir/services" "$ROOT/scripts/test-services.sh" stop; rm -f "$dir/services.env" ;;
  endpoint/start) endpoint_start "${4:-}" ;;
  endpoint/stop) ;;
  wine/start | wine/stop)
    # shellcheck source=../../scripts/wine-env.sh
    . "$ROOT/scripts/wine-env.sh"
    zv_wine_env "${4:?the Windows preset, win32 or win64}" || exit 2
    if [ "$action" = stop ]; then
      "$WINESERVER" -k </dev/null >/dev/null 2>&1
      exit 0
    fi
    # Wine's desktop takes the display of the first program that starts: the fixture's display.
    # shellcheck disable=SC1091
    [ -f "$dir/display.env" ] && . "$dir/display.env"
    zv_wine_prefix || { echo "fixture: no Wine prefix at $WINEPREFIX (run scripts/setup.sh)" >&2; exit 1; }
    # Wine's servers outlive this script: none may keep ctest's output pipe open. A server left
    # running for this prefix may have its desktop on another display (or none): a fresh one.
    "$WINESERVER" -k </dev/null >/dev/null 2>&1
    "$WINESERVER" -w </dev/null >/dev/null 2>&1
    "$WINESERVER" -p </dev/null >/dev/null 2>&1 || exit 1
    "$WINELOADER" cmd /c exit 0 </dev/null >/dev/null 2>&1   # the first start of Wine, paid once
    echo "fixture: wineserver for $4 in $WINEPREFIX" ;;
  *) echo "usage: $0 display|services|endpoint|wine start|stop DIR [PRESET|PORT]" >&2; exit 2 ;;
esac
