#!/usr/bin/env bash
# Measures zorvane-shortlink on loopback, each figure as a ratio against an anchor of the same run:
#   - redirects per second (GET /CODE over 100,000 codes) against nginx answering a fixed 302;
#   - durable creations per second against SQLite's own durable insert rate (one row per commit);
#   - database size per million links and start-up time with a million links.
# Needs wrk and nginx (nginx-light) and a linux build (cmake --build --preset linux --target
# zorvane-shortlink). Takes about two minutes; everything runs under a temporary directory and
# is stopped at the end.
#
#   bench/shortlink_bench.sh [path/to/zorvane-shortlink]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/linux/src/shortlink/zorvane-shortlink}"
SECONDS_PER_RUN="${ZV_BENCH_SECONDS:-10}"
CONNECTIONS="${ZV_BENCH_CONNECTIONS:-64}"
CODES=100000
MILLION=1000000
[ -x "$BIN" ] || { echo "no binary at $BIN; build the target zorvane-shortlink first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$NGINX" ] || { echo "nginx is missing (Debian package nginx-light)" >&2; exit 1; }

TMP="$(mktemp -d /tmp/zv-shortlink-bench.XXXXXX)"
SVC_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SVC_PID" ] && kill "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts the service on $DB; sets SVC_PID, PORT and STARTUP (seconds until it was listening).
start_service() {
  local port="${1:-0}" t0 t1 line
  rm -f "$TMP/svc.out"; mkfifo "$TMP/svc.out"
  t0=$(date +%s%N)
  "$BIN" --listen 127.0.0.1 --port "$port" --db "$DB" >"$TMP/svc.out" 2>"$TMP/svc.err" &
  SVC_PID=$!
  exec 3<"$TMP/svc.out"
  read -r -t 30 line <&3 || { echo "service did not start: $(cat "$TMP/svc.err")" >&2; exit 1; }
  t1=$(date +%s%N)
  STARTUP="$(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.4f", ns / 1e9 }')"
  PORT="$(sed -n 's/^listening on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' <<<"$line")"
  # Keep the pipe drained in the background.
  cat <&3 >/dev/null &
  exec 3<&-
}
stop_service() {
  kill "$SVC_PID"; wait "$SVC_PID" || true; SVC_PID=""
}

# wrk's figures: requests per second and the 99th percentile latency.
run_wrk() {  # url script
  wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$2" "$1" >"$TMP/wrk.out" 2>&1
  RPS="$(awk '/^Requests\/sec/ {print $2}' "$TMP/wrk.out")"
  P99="$(awk '$1 == "99%" {print $2}' "$TMP/wrk.out")"
  BAD="$(awk '/Non-2xx or 3xx/ {print $5}' "$TMP/wrk.out")"
  ERRS="$(grep -o 'Socket errors:.*' "$TMP/wrk.out" || true)"
}

# wrk prints latencies as 812.00us, 3.10ms or 1.02s.
to_ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /s$/) v *= 1000; printf "%.2f", v }'; }

echo "== building the SQLite anchor"
c++ -O2 -std=c++20 -I"$ROOT/src" $(pkg-config --cflags libpq) "$ROOT/bench/shortlink_anchor.cpp" \
  "$ROOT/src/shortlink/store_sqlite.cpp" "$ROOT/src/shortlink/store_postgres.cpp" "$ROOT/src/shortlink/link_text.cpp" \
  "$ROOT/src/shortlink/codes_openssl.cpp" "$ROOT/src/shortlink/log.cpp" -lsqlite3 -lpq -lcrypto -pthread -o "$TMP/anchor"

echo "== SQLite durable insert rate (one row per commit, WAL, synchronous=FULL)"
ANCHOR_RATE="$("$TMP/anchor" insert "$TMP/anchor.db" 5 | awk '{print $2}')"
echo "sqlite anchor: $ANCHOR_RATE inserts/s"

# Lua scripts for wrk.
cat >"$TMP/create.lua" <<'LUA'
-- Every request a new target: "w<thread>x<n>". tid is set per thread by setup().
local n, started = 0, 0
local domain = os.getenv("ZV_DOMAIN")
function setup(thread) started = started + 1; thread:set("tid", started) end
function request()
  n = n + 1
  return wrk.format("GET", "/app/urlzip/box/json.php?url=http://mp3.zorvane.net/bd/w" .. tid .. "x" .. n ..
    "/" .. (n * 7919) .. "/?a=1&b=2&type=" .. domain)
end
LUA
# The codes of the links, as the service calls them (keyed by the database), read from a file.
cat >"$TMP/visit.lua" <<LUA
local paths = {}
local started = 0
function setup(thread) started = started + 1; thread:set("tid", started) end
function init(args)
  for line in io.lines("$TMP/codes.txt") do paths[#paths + 1] = "/" .. line end
  math.randomseed(os.time() * 7 + (tid or 0))
end
function request() return wrk.format("GET", paths[math.random(#paths)]) end
LUA

DB="$TMP/links.db"
start_service
export ZV_DOMAIN="127.0.0.1:$PORT"

echo "== creations: wrk -c$CONNECTIONS for ${SECONDS_PER_RUN}s, each a new link committed before its answer"
run_wrk "http://127.0.0.1:$PORT" "$TMP/create.lua"
CREATE_RPS="$RPS"; CREATE_P99="$P99"
echo "service creations: $CREATE_RPS/s, p99 $CREATE_P99 ${BAD:+(non-2xx: $BAD)} $ERRS"

# At least $CODES links for the redirect run: fill up through the service's own store code.
HAVE="$(sqlite3 "$DB" 'SELECT max(id) FROM links')"
if [ "$HAVE" -lt "$CODES" ]; then
  "$TMP/anchor" fill "$DB" 0 $((CODES - HAVE)) "$ZV_DOMAIN" >/dev/null
fi
"$TMP/anchor" codes "$DB" "$CODES" >"$TMP/codes.txt"

NPORT="$(free_port)"
mkdir -p "$TMP/nginx"
cat >"$TMP/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  server {
    listen 127.0.0.1:$NPORT;
    location / { return 302 http://example.invalid/; }
  }
}
CONF
"$NGINX" -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$NPORT) 2>/dev/null && break; sleep 0.1; done

# The machine may be shared: the service and nginx take turns, three runs each, medians compared.
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
echo "== redirects: GET /CODE over $CODES codes, wrk -c$CONNECTIONS, ${SECONDS_PER_RUN}s per run, turns with nginx (return 302)"
wrk -t2 -c"$CONNECTIONS" -d2s -s "$TMP/visit.lua" "http://127.0.0.1:$PORT" >/dev/null  # warm-up
V_RPS=(); V_P99=(); N_RPS=(); N_P99=(); RATIOS=()
for round in 1 2 3; do
  run_wrk "http://127.0.0.1:$PORT" "$TMP/visit.lua"
  V_RPS+=("$RPS"); V_P99+=("$(to_ms "$P99")")
  echo "round $round service: $RPS/s, p99 $P99 ${BAD:+(non-2xx: $BAD)} $ERRS"
  run_wrk "http://127.0.0.1:$NPORT" "$TMP/visit.lua"
  N_RPS+=("$RPS"); N_P99+=("$(to_ms "$P99")")
  echo "round $round nginx:   $RPS/s, p99 $P99 ${BAD:+(non-2xx: $BAD)} $ERRS"
  RATIOS+=("$(awk -v v="${V_RPS[-1]}" -v n="$RPS" 'BEGIN { printf "%.3f", v / n }')")
done
VISIT_RPS="$(median "${V_RPS[@]}")"; VISIT_P99="$(median "${V_P99[@]}")ms"
NGINX_RPS="$(median "${N_RPS[@]}")"; NGINX_P99="$(median "${N_P99[@]}")ms"
kill "$NGINX_PID"; wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=""
stop_service

echo "== a million links: size and start-up"
HAVE="$(sqlite3 "$DB" 'SELECT max(id) FROM links')"
"$TMP/anchor" fill "$DB" "$CODES" $((MILLION - HAVE)) "$ZV_DOMAIN"
LINKS="$(sqlite3 "$DB" 'SELECT count(*) FROM links')"
sqlite3 "$DB" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
BYTES=$(( $(stat -c %s "$DB") + $(stat -c %s "$DB-wal" 2>/dev/null || echo 0) ))
sync
STARTS=(); EMPTY_STARTS=()
for _ in 1 2 3 4 5; do
  start_service
  STARTS+=("$STARTUP")
  stop_service
  DB="$TMP/empty.db" start_service
  EMPTY_STARTS+=("$STARTUP")
  stop_service
done
START_MEDIAN="$(median "${STARTS[@]}")"
EMPTY_MEDIAN="$(median "${EMPTY_STARTS[@]}")"

echo
echo "== results"
awk -v v="$VISIT_RPS" -v n="$NGINX_RPS" -v vp="$VISIT_P99" -v np="$NGINX_P99" -v r="$(median "${RATIOS[@]}")" \
  -v all="${RATIOS[*]}" \
  'BEGIN { printf "redirects/s (medians of 3): service %.0f, nginx %.0f; ratio of each round: %s, median %.2f (goal >= 0.5); p99 service %s, nginx %s\n", v, n, all, r, vp, np }'
awk -v c="$CREATE_RPS" -v a="$ANCHOR_RATE" -v cp="$CREATE_P99" \
  'BEGIN { printf "durable creations/s: service %.0f, sqlite one-row-per-commit %.0f, ratio %.2f; p99 service %s\n", c, a, c / a, cp }'
awk -v b="$BYTES" -v l="$LINKS" \
  'BEGIN { printf "database: %d links in %.1f MB, %.1f MB per million links (%.0f bytes per link)\n", l, b / 1e6, b / l * 1e6 / 1e6, b / l }'
awk -v m="$START_MEDIAN" -v e="$EMPTY_MEDIAN" -v l="$LINKS" \
  'BEGIN { printf "start-up (exec to listening, median of 5): %.3f s with %d links, %.3f s with an empty database, ratio %.2f\n", m, l, e, m / e }'
