#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# zorvane-shortlink over PostgreSQL against the SQLite store, in the same run and on the same
# machine, each figure as a ratio against the SQLite front end of that run:
#   - durable creations per second (wrk, every request a new link answered once it is committed)
#     with one front end on SQLite, one on PostgreSQL, and two on the same PostgreSQL database;
#   - redirects per second (GET /CODE over 100,000 links) in the same three set-ups, with the
#     default cache (--cache 100000) and without one (--cache 0: every redirect reads the store);
#   - the resident memory of the front ends, and what a creation costs in round trips to the
#     server (from /metrics: exchanges with the server and store commits per creation).
# The PostgreSQL server is the tests' (tests/shortlink/postgres.sh) with fsync on, like SQLite's
# synchronous=FULL: both stores commit to disk before answering. wrk, the front ends and the
# server share the machine: on few cores a second front end adds no processor, only a second
# process (the figures say what one host gives, not what two hosts would).
# The cached runs follow a warm-up that asks for every code in turn for ZV_BENCH_WARM_UP seconds
# (15). Needs wrk, PostgreSQL's server programs (Debian postgresql) and a linux build of the targets
# zorvane-shortlink and shortlink_anchor. Takes about five minutes; everything runs under a temporary directory and
# is stopped at the end.
#
#   bench/shortlink_postgres_bench.sh [path/to/zorvane-shortlink]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/linux/src/shortlink/zorvane-shortlink}"
SECONDS_PER_RUN="${ZV_BENCH_SECONDS:-5}"
CONNECTIONS="${ZV_BENCH_CONNECTIONS:-64}"
CODES=100000
WARM_UP="${ZV_BENCH_WARM_UP:-15}"
DOMAIN=bench.example
PG_SCRIPT="$ROOT/tests/shortlink/postgres.sh"
[ -x "$BIN" ] || { echo "no binary at $BIN; build the target zorvane-shortlink first" >&2; exit 1; }
# The helper from the same build: SQLite's own insert rate, and links filled in through the stores.
ANCHOR="${ZV_BENCH_ANCHOR:-$ROOT/build/linux/bench/shortlink_anchor}"
[ -x "$ANCHOR" ] || { echo "no helper at $ANCHOR; build the target shortlink_anchor first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }

TMP="$(mktemp -d /tmp/zv-shortlink-pg-bench.XXXXXX)"
chmod 755 "$TMP"  # the server runs as nobody when this runs as root
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  bash "$PG_SCRIPT" stop "$TMP/pg/server" >/dev/null 2>&1 || true
  rm -rf "$TMP"
}
trap cleanup EXIT

echo "== PostgreSQL: a server of its own, fsync on"
mkdir -p "$TMP/pg"
bash "$PG_SCRIPT" start "$TMP/pg/server" --durable
# shellcheck disable=SC1091
. "$TMP/pg/server/env"
"$ZV_PG_BINDIR/psql" -X -q -d "$ZV_PG_URI/postgres" -c "CREATE DATABASE bench"
PG_DB="$ZV_PG_URI/bench"
echo "$("$ZV_PG_BINDIR/postgres" -V) on 127.0.0.1:$ZV_PG_PORT"

# Starts a front end on the store $1 with more arguments; sets FE_PID and FE_PORT.
start_front_end() {
  local store="$1" line out flag=--db
  shift
  out="$TMP/fe.${#PIDS[@]}"
  rm -f "$out"
  mkfifo "$out"
  [[ "$store" == postgresql://* ]] && flag=--store
  "$BIN" --listen 127.0.0.1 --port 0 "$flag" "$store" --default-domain "$DOMAIN" "$@" >"$out" 2>>"$TMP/fe.err" &
  FE_PID=$!
  PIDS+=("$FE_PID")
  exec 3<"$out"
  read -r -t 30 line <&3 || { echo "a front end did not start: $(cat "$TMP/fe.err")" >&2; exit 1; }
  cat <&3 >/dev/null &
  exec 3<&-
  FE_PORT="$(sed -n 's/^listening on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' <<<"$line")"
}
stop_front_ends() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  PIDS=()
}

metric() {  # port name: the value of a counter
  curl -s "http://127.0.0.1:$1/metrics" | awk -v n="$2" '$1 == n {print $2}'
}
rss_mb() {  # pid: resident and peak resident memory in MB
  awk '/^VmRSS/ {r = $2} /^VmHWM/ {h = $2} END {printf "%.1f %.1f", r / 1024, h / 1024}' "/proc/$1/status"
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
sum() { awk 'BEGIN { s = 0; for (i = 1; i < ARGC; i++) s += ARGV[i]; printf "%.0f", s }' "$@"; }

cat >"$TMP/create.lua" <<LUA
-- Every request a new target; the prefix keeps runs against different front ends apart.
local n, started = 0, 0
function setup(thread) started = started + 1; thread:set("tid", started) end
function request()
  n = n + 1
  return wrk.format("GET", "/app/urlzip/box/json.php?url=http://mp3.zorvane.net/bd/" .. os.getenv("ZV_RUN") ..
    "w" .. tid .. "x" .. n .. "/" .. (n * 7919) .. "/?a=1&b=2&type=$DOMAIN")
end
LUA
make_visit_lua() {  # codes file -> lua
  cat <<LUA
local paths = {}
local started = 0
function setup(thread) started = started + 1; thread:set("tid", started) end
function init(args)
  for line in io.lines("$1") do paths[#paths + 1] = "/" .. line end
  math.randomseed(os.time() * 7 + (tid or 0))
end
function request() return wrk.format("GET", paths[math.random(#paths)], {Host = "$DOMAIN"}) end
LUA
}
make_walk_lua() {  # codes file -> lua that asks for every code in turn (fills the cache)
  cat <<LUA
local paths, n = {}, 0
function init(args) for line in io.lines("$1") do paths[#paths + 1] = "/" .. line end end
function request() n = n % #paths + 1; return wrk.format("GET", paths[n], {Host = "$DOMAIN"}) end
LUA
}

# wrk against the given ports at once, the connections shared out; sets RPS (their sum) and BAD.
run_wrk() {  # script port...
  local script="$1" i=0 port per pids=() all=() n
  shift
  per=$((CONNECTIONS / $#))
  for port in "$@"; do
    i=$((i + 1))
    ZV_RUN="$RUN$i" wrk -t1 -c"$per" -d"${SECONDS_PER_RUN}s" -H "Host: $DOMAIN" -s "$script" \
      "http://127.0.0.1:$port" >"$TMP/wrk.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  BAD=0
  for n in $(seq "$i"); do
    all+=("$(awk '/^Requests\/sec/ {print $2}' "$TMP/wrk.$n")")
    BAD=$((BAD + $(awk '/Non-2xx or 3xx/ {print $5}' "$TMP/wrk.$n" | grep . || echo 0)))
  done
  RPS="$(sum "${all[@]}")"
}

SETUPS=("sqlite" "pg1" "pg2")
declare -A LABEL=([sqlite]="SQLite, one front end" [pg1]="PostgreSQL, one front end" [pg2]="PostgreSQL, two front ends")
declare -A CREATE VISIT_CACHED VISIT_UNCACHED RSS TRIPS COMMITS

# The front ends of one phase: S on SQLite, P and Q on the PostgreSQL database.
start_phase() {
  start_front_end "$TMP/links.db" "$@"
  S_PID=$FE_PID S_PORT=$FE_PORT
  start_front_end "$PG_DB" "$@"
  P_PID=$FE_PID P_PORT=$FE_PORT
  start_front_end "$PG_DB" "$@"
  declare -gA PORTS=([sqlite]="$S_PORT" [pg1]="$P_PORT" [pg2]="$P_PORT $FE_PORT")
}

start_phase
echo "== creations: wrk -c$CONNECTIONS for ${SECONDS_PER_RUN}s per set-up, three turns, each a new link"
declare -A C_RUNS
for turn in 1 2 3; do
  for s in "${SETUPS[@]}"; do
    RUN="t$turn$s"
    # shellcheck disable=SC2086
    set -- ${PORTS[$s]}
    trips0=0; commits0=0; made0=0
    for port in "$@"; do
      trips0=$((trips0 + $(metric "$port" zorvane_shortlink_store_round_trips_total)))
      commits0=$((commits0 + $(metric "$port" 'zorvane_shortlink_store_commits_total{outcome="committed"}')))
      made0=$((made0 + $(metric "$port" zorvane_shortlink_creations_total)))
    done
    run_wrk "$TMP/create.lua" "$@"
    trips=0; commits=0; made=0
    for port in "$@"; do
      trips=$((trips + $(metric "$port" zorvane_shortlink_store_round_trips_total)))
      commits=$((commits + $(metric "$port" 'zorvane_shortlink_store_commits_total{outcome="committed"}')))
      made=$((made + $(metric "$port" zorvane_shortlink_creations_total)))
    done
    made=$((made - made0))
    C_RUNS[$s]="${C_RUNS[$s]:-} $RPS"
    TRIPS[$s]="$(awk -v t=$((trips - trips0)) -v m="$made" 'BEGIN { printf "%.2f", m ? t / m : 0 }')"
    COMMITS[$s]="$(awk -v c=$((commits - commits0)) -v m="$made" 'BEGIN { printf "%.1f", c ? m / c : 0 }')"
    echo "turn $turn ${LABEL[$s]}: $RPS/s (non-2xx: $BAD), $made links; round trips per creation ${TRIPS[$s]}, creations per commit ${COMMITS[$s]}"
  done
done
for s in "${SETUPS[@]}"; do
  # shellcheck disable=SC2086
  CREATE[$s]="$(median ${C_RUNS[$s]})"
done

echo "== $CODES more links in each store, through the stores' own code"
"$ANCHOR" fill "$TMP/links.db" 0 "$CODES" "$DOMAIN"
"$ANCHOR" fill "$PG_DB" 0 "$CODES" "$DOMAIN"
"$ANCHOR" codes "$TMP/links.db" "$CODES" >"$TMP/codes.sqlite"
"$ANCHOR" codes "$PG_DB" "$CODES" >"$TMP/codes.pg"
make_visit_lua "$TMP/codes.sqlite" >"$TMP/visit.sqlite.lua"
make_visit_lua "$TMP/codes.pg" >"$TMP/visit.pg.lua"
make_walk_lua "$TMP/codes.sqlite" >"$TMP/walk.sqlite.lua"
make_walk_lua "$TMP/codes.pg" >"$TMP/walk.pg.lua"

visit_runs() {  # result array name
  local -n into="$1"
  declare -A runs=()
  local turn s script
  # Warm-up: every code asked for once or more (with a cache, all of them are in it afterwards).
  for s in sqlite pg2; do
    script="$TMP/walk.pg.lua"
    [ "$s" = sqlite ] && script="$TMP/walk.sqlite.lua"
    # shellcheck disable=SC2086
    SECONDS_PER_RUN="$WARM_UP" run_wrk "$script" ${PORTS[$s]}
  done
  for turn in 1 2 3; do
    for s in "${SETUPS[@]}"; do
      script="$TMP/visit.pg.lua"
      [ "$s" = sqlite ] && script="$TMP/visit.sqlite.lua"
      # shellcheck disable=SC2086
      run_wrk "$script" ${PORTS[$s]}
      runs[$s]="${runs[$s]:-} $RPS"
      echo "turn $turn ${LABEL[$s]}: $RPS/s (non-2xx: $BAD)"
    done
  done
  for s in "${SETUPS[@]}"; do
    # shellcheck disable=SC2004,SC2034,SC2086
    into[$s]="$(median ${runs[$s]})"
  done
}

echo "== redirects, default cache: wrk -c$CONNECTIONS, ${SECONDS_PER_RUN}s per set-up, three turns"
visit_runs VISIT_CACHED
RSS[sqlite]="$(rss_mb "$S_PID")"
RSS[pg1]="$(rss_mb "$P_PID")"
stop_front_ends

echo "== redirects, --cache 0 (every redirect reads the store)"
start_phase --cache 0
WARM_UP=3 visit_runs VISIT_UNCACHED
stop_front_ends

echo
echo "== results (medians of three turns; ratio: against SQLite, one front end, of this run)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b ? a / b : 0 }'; }
printf '%-28s %14s %6s %16s %6s %16s %6s %12s %13s\n' "set-up" "creations/s" "ratio" "redirects/s" "ratio" \
  "uncached/s" "ratio" "trips/link" "links/commit"
for s in "${SETUPS[@]}"; do
  printf '%-28s %14s %6s %16s %6s %16s %6s %12s %13s\n' "${LABEL[$s]}" "${CREATE[$s]}" \
    "$(ratio "${CREATE[$s]}" "${CREATE[sqlite]}")" "${VISIT_CACHED[$s]}" \
    "$(ratio "${VISIT_CACHED[$s]}" "${VISIT_CACHED[sqlite]}")" "${VISIT_UNCACHED[$s]}" \
    "$(ratio "${VISIT_UNCACHED[$s]}" "${VISIT_UNCACHED[sqlite]}")" "${TRIPS[$s]}" "${COMMITS[$s]}"
done
for s in sqlite pg1; do
  read -r rss hwm <<<"${RSS[$s]}"
  echo "memory of a front end (${LABEL[$s]}, after the cached redirects): RSS $rss MB, peak $hwm MB"
done
