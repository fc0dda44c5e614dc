#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures zorvane-shortlink on loopback, each figure as a ratio against an anchor of the same run:
#   - redirects (GET /CODE over 100,000 codes, every link already in the target cache) against
#     nginx answering a fixed 302, at 64, 100 and 1000 connections: requests per second, the
#     99th percentile latency and the CPU time per request (user + system, from /proc), in rounds
#     that take turns with nginx; medians and the spread of the rounds;
#   - durable creations per second against SQLite's own durable insert rate (one row per commit);
#   - database size per million links and start-up time with a million links.
# Both servers keep every connection open for the whole run (nginx's keepalive_requests raised:
# by default it closes a connection after 1000 requests), log no requests, and run one worker
# per core (the service: one worker thread per core); wrk shares the machine with them.
#
# With ZV_BENCH_PROFILE=1 it also counts, for one redirect of the service and of nginx, the
# system calls (strace -c -f, under load) and the instructions in user space (callgrind, at a
# light load; valgrind counts every byte a "rep stosb" clears as an instruction, so clearing
# memory weighs more there than on the processor).
#
# ZV_BENCH_BASELINE=path/to/another/zorvane-shortlink takes turns in the redirect rounds too (the
# figures before and after a change, in the same run). ZV_BENCH_SECONDS (5), ZV_BENCH_ROUNDS (5)
# and ZV_BENCH_CONNECTIONS ("64 100 1000") change the rounds. Needs wrk and nginx (nginx-light),
# strace and valgrind for the profile, and a linux build (cmake --build --preset linux --target
# zorvane-shortlink shortlink_anchor). Takes about five minutes; everything runs under a temporary directory and
# is stopped at the end.
#
#   bench/shortlink_bench.sh [path/to/zorvane-shortlink]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/linux/src/shortlink/zorvane-shortlink}"
SECONDS_PER_RUN="${ZV_BENCH_SECONDS:-5}"
ROUNDS="${ZV_BENCH_ROUNDS:-5}"
CONNECTION_COUNTS="${ZV_BENCH_CONNECTIONS:-64 100 1000}"
CONNECTIONS=64  # for the creations
BASELINE="${ZV_BENCH_BASELINE:-}"
PROFILE="${ZV_BENCH_PROFILE:-0}"
CODES=100000
MILLION=1000000
[ -x "$BIN" ] || { echo "no binary at $BIN; build the target zorvane-shortlink first" >&2; exit 1; }
# The helper from the same build: SQLite's own insert rate, and links filled in through the stores.
ANCHOR="${ZV_BENCH_ANCHOR:-$ROOT/build/linux/bench/shortlink_anchor}"
[ -x "$ANCHOR" ] || { echo "no helper at $ANCHOR; build the target shortlink_anchor first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$NGINX" ] || { echo "nginx is missing (Debian package nginx-light)" >&2; exit 1; }
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "no baseline binary at $BASELINE" >&2; exit 1; }
if [ "$PROFILE" = 1 ]; then
  command -v strace >/dev/null && command -v valgrind >/dev/null ||
    { echo "the profile needs strace and valgrind" >&2; exit 1; }
fi

TMP="$(mktemp -d /tmp/zv-shortlink-bench.XXXXXX)"
SVC_PID=""
NGINX_PID=""
BASE_PID=""
PROBE_PID=""
cleanup() {
  for pid in "$SVC_PID" "$NGINX_PID" "$BASE_PID" "$PROBE_PID"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts the service on $DB; sets SVC_PID, PORT and STARTUP (seconds until it was listening).
start_service() {
  local port="${1:-0}" t0 t1 line
  rm -f "$TMP/svc.out"; mkfifo "$TMP/svc.out"
  t0=$(date +%s%N)
  # One client address (wrk's) holds up to 1000 connections: more than the default per-client limit.
  "$BIN" --listen 127.0.0.1 --port "$port" --db "$DB" --per-client 2000 >"$TMP/svc.out" 2>"$TMP/svc.err" &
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

# wrk's figures: requests per second, the 99th percentile latency and the number of requests.
run_wrk() {  # url script [connections]
  wrk -t2 -c"${3:-$CONNECTIONS}" -d"${SECONDS_PER_RUN}s" --latency -s "$2" "$1" >"$TMP/wrk.out" 2>&1
  RPS="$(awk '/^Requests\/sec/ {print $2}' "$TMP/wrk.out")"
  P99="$(awk '$1 == "99%" {print $2}' "$TMP/wrk.out")"
  COUNT="$(awk '/requests in/ {print $1}' "$TMP/wrk.out")"
  BAD="$(awk '/Non-2xx or 3xx/ {print $5}' "$TMP/wrk.out")"
  ERRS="$(grep -o 'Socket errors:.*' "$TMP/wrk.out" || true)"
}

# CPU time (user + system) of processes, in clock ticks.
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
TICK="$(getconf CLK_TCK)"

# One round against a server: wrk's figures and CPU microseconds per request of the given processes.
measure() {  # url connections pid...
  local url="$1" c="$2" t0 t1; shift 2
  t0="$(cpu_ticks "$@")"
  run_wrk "$url" "$TMP/visit.lua" "$c"
  t1="$(cpu_ticks "$@")"
  CPU="$(awk -v t=$((t1 - t0)) -v hz="$TICK" -v n="$COUNT" 'BEGIN { printf "%.2f", (n > 0 ? t / hz / n * 1e6 : 0) }')"
}

# wrk prints latencies as 812.00us, 3.10ms or 1.02s.
to_ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /s$/) v *= 1000; printf "%.2f", v }'; }

echo "== SQLite durable insert rate (one row per commit, WAL, synchronous=FULL)"
ANCHOR_RATE="$("$ANCHOR" insert "$TMP/anchor.db" 5 | awk '{print $2}')"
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
function request() return wrk.format("GET", paths[math.random(#paths)], {Host = os.getenv("ZV_DOMAIN")}) end
LUA
# Every code once, in order: fills the target cache before the redirect rounds.
cat >"$TMP/warm.lua" <<LUA
local paths = {}
local i = 0
function init(args)
  for line in io.lines("$TMP/codes.txt") do paths[#paths + 1] = "/" .. line end
end
function request() i = i + 1; return wrk.format("GET", paths[(i - 1) % #paths + 1], {Host = os.getenv("ZV_DOMAIN")}) end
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
  "$ANCHOR" fill "$DB" 0 $((CODES - HAVE)) "$ZV_DOMAIN" >/dev/null
fi
"$ANCHOR" codes "$DB" "$CODES" >"$TMP/codes.txt"

NPORT="$(free_port)"
# nginx as the anchor: one worker per core, no request log, connections kept open as long as the
# service keeps them (keepalive_requests: 1000 by default).
write_nginx_conf() {  # dir port workers [extra main-context lines]
  mkdir -p "$1"
  cat >"$1/nginx.conf" <<CONF
worker_processes $3;
${4:-}
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  server {
    listen 127.0.0.1:$2;
    location / { return 302 http://example.invalid/; }
  }
}
CONF
}
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
write_nginx_conf "$TMP/nginx" "$NPORT" "$(nproc)"
"$NGINX" -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
NGINX_PID=$!
wait_port "$NPORT"
sleep 0.5
NGINX_WORKERS=($(pgrep -P "$NGINX_PID"))

# The build before a change, on the same links (a copy of the database), answering for the same domain.
if [ -n "$BASELINE" ]; then
  sqlite3 "$DB" ".backup $TMP/baseline.db"
  BPORT="$(free_port)"
  "$BASELINE" --listen 127.0.0.1 --port "$BPORT" --db "$TMP/baseline.db" --default-domain "$ZV_DOMAIN" \
    --per-client 2000 >/dev/null 2>"$TMP/baseline.err" &
  BASE_PID=$!
  wait_port "$BPORT" || { echo "the baseline did not start: $(cat "$TMP/baseline.err")" >&2; exit 1; }
fi

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
spread() { printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | paste -sd'-'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "== redirects: GET /CODE over $CODES codes, ${SECONDS_PER_RUN}s per run, $ROUNDS rounds per connection count, turns with nginx (return 302)"
# Every link once, so that the rounds measure the redirect with its link cached.
wrk -t1 -c32 -d"$(( CODES / 10000 + 4 ))s" -s "$TMP/warm.lua" "http://127.0.0.1:$PORT" >/dev/null
[ -n "$BASELINE" ] && wrk -t1 -c32 -d"$(( CODES / 10000 + 4 ))s" -s "$TMP/warm.lua" "http://127.0.0.1:$BPORT" >/dev/null
RESULTS=()
for c in $CONNECTION_COUNTS; do
  V_RPS=(); V_P99=(); V_CPU=(); N_RPS=(); N_P99=(); N_CPU=(); B_RPS=(); B_P99=(); B_CPU=(); RATIOS=(); CPU_RATIOS=()
  B_RATIOS=()
  for round in $(seq "$ROUNDS"); do
    measure "http://127.0.0.1:$PORT" "$c" "$SVC_PID"
    V_RPS+=("$RPS"); V_P99+=("$(to_ms "$P99")"); V_CPU+=("$CPU")
    echo "c=$c round $round service:  $RPS/s, p99 $P99, $CPU us CPU per request ${BAD:+(non-2xx: $BAD)} $ERRS"
    if [ -n "$BASELINE" ]; then
      measure "http://127.0.0.1:$BPORT" "$c" "$BASE_PID"
      B_RPS+=("$RPS"); B_P99+=("$(to_ms "$P99")"); B_CPU+=("$CPU")
      echo "c=$c round $round baseline: $RPS/s, p99 $P99, $CPU us CPU per request ${BAD:+(non-2xx: $BAD)} $ERRS"
    fi
    measure "http://127.0.0.1:$NPORT" "$c" "${NGINX_WORKERS[@]}"
    N_RPS+=("$RPS"); N_P99+=("$(to_ms "$P99")"); N_CPU+=("$CPU")
    echo "c=$c round $round nginx:    $RPS/s, p99 $P99, $CPU us CPU per request ${BAD:+(non-2xx: $BAD)} $ERRS"
    RATIOS+=("$(ratio "${V_RPS[-1]}" "$RPS")"); CPU_RATIOS+=("$(ratio "${V_CPU[-1]}" "$CPU")")
    [ -n "$BASELINE" ] && B_RATIOS+=("$(ratio "${B_RPS[-1]}" "$RPS")")
  done
  line="$(printf 'c=%s: redirects/s service %.0f, nginx %.0f; ratio median %s (rounds %s, spread %s); p99 service %s ms, nginx %s ms (ratio %s); CPU per request service %s us, nginx %s us (ratio median %s, spread %s)' \
    "$c" "$(median "${V_RPS[@]}")" "$(median "${N_RPS[@]}")" "$(median "${RATIOS[@]}")" "${RATIOS[*]}" "$(spread "${RATIOS[@]}")" \
    "$(median "${V_P99[@]}")" "$(median "${N_P99[@]}")" "$(ratio "$(median "${V_P99[@]}")" "$(median "${N_P99[@]}")")" \
    "$(median "${V_CPU[@]}")" "$(median "${N_CPU[@]}")" "$(median "${CPU_RATIOS[@]}")" "$(spread "${CPU_RATIOS[@]}")")"
  RESULTS+=("$line")
  if [ -n "$BASELINE" ]; then
    RESULTS+=("$(printf '  baseline c=%s: redirects/s %.0f, ratio to nginx median %s (rounds %s, spread %s); p99 %s ms; CPU per request %s us' \
      "$c" "$(median "${B_RPS[@]}")" "$(median "${B_RATIOS[@]}")" "${B_RATIOS[*]}" "$(spread "${B_RATIOS[@]}")" \
      "$(median "${B_P99[@]}")" "$(median "${B_CPU[@]}")")")
  fi
done

PROFILE_LINES=()
if [ "$PROFILE" = 1 ]; then
  echo "== profile: system calls per request (strace -c -f, wrk -c64 for 4 s)"
  syscalls() {  # name url pid...
    local name="$1" url="$2" args=() p sp; shift 2
    for p in "$@"; do args+=(-p "$p"); done
    strace -c -f "${args[@]}" -o "$TMP/strace.$name" 2>/dev/null &
    sp=$!
    sleep 0.5
    SECONDS_PER_RUN=4 run_wrk "$url" "$TMP/visit.lua" 64
    kill -INT "$sp"; wait "$sp" 2>/dev/null || true
    awk -v n="$COUNT" -v name="$name" '
      $NF == "total" { total = $4 }
      /^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ && $NF != "total" { calls[$NF] = $4 }
      END { line = sprintf("%s: %.2f system calls per request (%d requests):", name, total / n, n);
            for (k in calls) if (calls[k] / n >= 0.05) line = line sprintf(" %s %.2f", k, calls[k] / n);
            print line }' "$TMP/strace.$name"
  }
  PROFILE_LINES+=("$(syscalls service "http://127.0.0.1:$PORT" "$SVC_PID")")
  [ -n "$BASELINE" ] && PROFILE_LINES+=("$(syscalls baseline "http://127.0.0.1:$BPORT" "$BASE_PID")")
  PROFILE_LINES+=("$(syscalls nginx "http://127.0.0.1:$NPORT" "${NGINX_WORKERS[@]}")")
  printf '%s\n' "${PROFILE_LINES[@]}"

  echo "== profile: instructions per request in user space (callgrind; 2,000 links, wrk -t1 -c8 for 8 s)"
  head -2000 "$TMP/codes.txt" >"$TMP/codes-2k.txt"
  sed "s#$TMP/codes.txt#$TMP/codes-2k.txt#" "$TMP/visit.lua" >"$TMP/visit-2k.lua"
  instructions() {  # name port command...
    local name="$1" port="$2"; shift 2
    local out="$TMP/callgrind.$name"
    valgrind --tool=callgrind --callgrind-out-file="$out.%p" "$@" >/dev/null 2>"$TMP/valgrind.$name.err" &
    PROBE_PID=$!
    wait_port "$port" || sleep 5
    # Under valgrind the first requests also compile code: warm up, then count from zero.
    wrk -t1 -c8 -d8s -s "$TMP/visit-2k.lua" "http://127.0.0.1:$port" >/dev/null
    callgrind_control -z "$PROBE_PID" >/dev/null
    SECONDS_PER_RUN=8 run_wrk "http://127.0.0.1:$port" "$TMP/visit-2k.lua" 8
    callgrind_control -d "$PROBE_PID" >/dev/null
    kill "$PROBE_PID"; wait "$PROBE_PID" 2>/dev/null || true; PROBE_PID=""
    local total
    total="$(cat "$out".*.1 2>/dev/null | awk '/^(summary|totals):/ {print $2; exit}')"
    awk -v t="$total" -v n="$COUNT" -v name="$name" \
      'BEGIN { printf "%s: %.0f instructions per request (%d requests)\n", name, (n > 0 ? t / n : 0), n }'
  }
  CPORT="$(free_port)"
  sqlite3 "$DB" ".backup $TMP/profile.db"
  PROFILE_LINES+=("$(instructions service "$CPORT" "$BIN" --listen 127.0.0.1 --port "$CPORT" --db "$TMP/profile.db" \
    --default-domain "$ZV_DOMAIN")")
  if [ -n "$BASELINE" ]; then
    sqlite3 "$DB" ".backup $TMP/profile-baseline.db"
    PROFILE_LINES+=("$(instructions baseline "$CPORT" "$BASELINE" --listen 127.0.0.1 --port "$CPORT" \
      --db "$TMP/profile-baseline.db" --default-domain "$ZV_DOMAIN")")
  fi
  write_nginx_conf "$TMP/nginx-profile" "$CPORT" 1 "master_process off;"
  PROFILE_LINES+=("$(instructions nginx "$CPORT" "$NGINX" -p "$TMP/nginx-profile" -c "$TMP/nginx-profile/nginx.conf")")
  printf '%s\n' "${PROFILE_LINES[@]}"
fi

kill "$NGINX_PID"; wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=""
if [ -n "$BASE_PID" ]; then kill "$BASE_PID"; wait "$BASE_PID" 2>/dev/null || true; BASE_PID=""; fi
stop_service

echo "== a million links: size and start-up"
HAVE="$(sqlite3 "$DB" 'SELECT max(id) FROM links')"
"$ANCHOR" fill "$DB" "$CODES" $((MILLION - HAVE)) "$ZV_DOMAIN"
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
echo "redirects against nginx (return 302), medians of $ROUNDS rounds of ${SECONDS_PER_RUN}s; ratios service / nginx:"
printf '%s\n' "${RESULTS[@]}"
[ "${#PROFILE_LINES[@]}" -gt 0 ] && printf 'profile: %s\n' "${PROFILE_LINES[@]}"
awk -v c="$CREATE_RPS" -v a="$ANCHOR_RATE" -v cp="$CREATE_P99" \
  'BEGIN { printf "durable creations/s: service %.0f, sqlite one-row-per-commit %.0f, ratio %.2f; p99 service %s\n", c, a, c / a, cp }'
awk -v b="$BYTES" -v l="$LINKS" \
  'BEGIN { printf "database: %d links in %.1f MB, %.1f MB per million links (%.0f bytes per link)\n", l, b / 1e6, b / l * 1e6 / 1e6, b / l }'
awk -v m="$START_MEDIAN" -v e="$EMPTY_MEDIAN" -v l="$LINKS" \
  'BEGIN { printf "start-up (exec to listening, median of 5): %.3f s with %d links, %.3f s with an empty database, ratio %.2f\n", m, l, e, m / e }'
