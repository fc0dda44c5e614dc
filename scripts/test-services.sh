#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts and stops the loopback services that the web request tests talk to:
#   - tests/web/server/http_server.py, our HTTP test server (plus its TLS port), and
#   - tinyproxy, a real HTTP proxy, configured from tests/web/server/tinyproxy.conf.
#
#   eval "$(scripts/test-services.sh start)"   # prints export lines: ZV_HTTP_PORT, ZV_TLS_PORT, ZV_PROXY_PORT
#   scripts/test-services.sh stop
#
# Ports are picked free by the system on 127.0.0.1. State (pids, ports, logs) lives in
# $ZV_SERVICES_DIR (default /tmp/zv-test-services-$UID). start stops an earlier set first.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SERVER_DIR="$ROOT/tests/web/server"
STATE="${ZV_SERVICES_DIR:-/tmp/zv-test-services-$(id -u)}"
PYTHON="$(command -v python3)"

log() { echo "test-services: $*" >&2; }

wait_for_file() {  # file, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

accepts() {  # port: true when something accepts a connection on 127.0.0.1:port
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

wait_accepting() {  # port, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    accepts "$1" && return 0
    sleep 0.1
  done
  return 1
}

free_port() {
  "$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

stop_one() {  # pid file
  local pid
  [ -f "$1" ] || return 0
  pid="$(cat "$1" 2>/dev/null || true)"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

stop() {
  stop_one "$STATE/http.pid"
  stop_one "$STATE/tinyproxy.pid"
  rm -f "$STATE"/*.port "$STATE"/*.port.tmp
}

start() {
  stop
  mkdir -p "$STATE"

  # HTTP test server: it writes its ports once it listens.
  setsid "$PYTHON" "$SERVER_DIR/http_server.py" --port-file "$STATE/http.port" \
    --tls-port-file "$STATE/tls.port" </dev/null >"$STATE/http.log" 2>&1 &
  echo $! >"$STATE/http.pid"
  if ! wait_for_file "$STATE/http.port" 20; then
    log "the HTTP test server did not start; see $STATE/http.log"
    cat "$STATE/http.log" >&2 || true
    exit 1
  fi
  local http_port tls_port proxy_port
  http_port="$(cat "$STATE/http.port")"
  tls_port="$(cat "$STATE/tls.port")"
  wait_accepting "$http_port" 10 || { log "the HTTP test server does not accept on $http_port"; exit 1; }

  # tinyproxy in the foreground (-d), from our config with the chosen port.
  command -v tinyproxy >/dev/null || { log "tinyproxy is not installed (Debian package tinyproxy-bin)"; exit 1; }
  proxy_port="$(free_port)"
  sed -e "s|@PORT@|$proxy_port|" -e "s|@PIDFILE@|$STATE/tinyproxy.own.pid|" \
      -e "s|@LOGFILE@|$STATE/tinyproxy.log|" "$SERVER_DIR/tinyproxy.conf" >"$STATE/tinyproxy.conf"
  # As root tinyproxy wants an account to drop to.
  if [ "$(id -u)" -eq 0 ]; then
    printf 'User nobody\nGroup %s\n' "$(id -gn nobody 2>/dev/null || echo nogroup)" >>"$STATE/tinyproxy.conf"
    touch "$STATE/tinyproxy.log"
    chmod 666 "$STATE/tinyproxy.log"
    chmod 755 "$STATE"
  fi
  setsid tinyproxy -d -c "$STATE/tinyproxy.conf" </dev/null >"$STATE/tinyproxy.out" 2>&1 &
  echo $! >"$STATE/tinyproxy.pid"
  if ! wait_accepting "$proxy_port" 10; then
    log "tinyproxy does not accept on $proxy_port; see $STATE/tinyproxy.out"
    cat "$STATE/tinyproxy.out" >&2 || true
    exit 1
  fi
  echo "$proxy_port" >"$STATE/proxy.port"

  echo "export ZV_HTTP_PORT=$http_port ZV_TLS_PORT=$tls_port ZV_PROXY_PORT=$proxy_port"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
