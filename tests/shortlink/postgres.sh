#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# PostgreSQL servers for the short-link service's tests and benchmarks, on loopback, each in a
# directory of its own, run as an unprivileged user (PostgreSQL refuses root: as root, the
# servers run as nobody), their sockets in their directories too:
#
#   postgres.sh start DIR [--durable]   a new server in DIR on a free port; writes DIR/env
#                                       (ZV_PG_URI, ZV_PG_PORT, ...). Without --durable, fsync is
#                                       off: a crash of the server loses nothing, one of the
#                                       machine would (tests only).
#   postgres.sh replica DIR PRIMARY_DIR a streaming replica of the server in PRIMARY_DIR, made
#                                       from a base backup of it; writes DIR/env
#   postgres.sh restart DIR [fast|immediate]   restarts it on the same port
#   postgres.sh halt DIR                stops it, keeping its data
#   postgres.sh resume DIR              starts it again, on the same port
#   postgres.sh stop DIR                stops it and removes its data (DIR/log stays)
#   postgres.sh fixture start|stop DIR  CTest's fixture: the server the tests share, in DIR/postgres,
#                                       with DIR/postgres.env naming it
#
# A new server is a copy of a cluster made once by initdb (DIR's parent/template, or
# $ZV_PG_TEMPLATE) with a superuser "postgres" whose password is in the env file: every test
# connects over TCP with a password, as a deployment does. PostgreSQL's programs are taken from
# $ZV_PG_BINDIR, else the newest /usr/lib/postgresql/*/bin.
#
# When the server's user cannot reach DIR (a build under a home directory of mode 700, as root),
# the cluster, its log and its sockets go to a directory under /tmp that DIR/elsewhere names, and
# a template likewise; DIR keeps the env file. stop removes that directory too.
set -uo pipefail

die() { echo "postgres.sh: $*" >&2; exit 1; }

BINDIR="${ZV_PG_BINDIR:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}"
[ -x "$BINDIR/initdb" ] || die "no PostgreSQL server programs (Debian package postgresql; or set ZV_PG_BINDIR)"

# The user the servers run as, and how to become it.
if [ "$(id -u)" -eq 0 ]; then
  RUN_AS=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  OWNER=nobody:nogroup
else
  RUN_AS=()
  OWNER=""
fi
as_server() { "${RUN_AS[@]}" "$@"; }
own() { [ -z "$OWNER" ] || chown -R "$OWNER" "$@"; }

# Whether the server's user can make files in the directory $1 (made if missing).
reachable() { mkdir -p "$1" && own "$1" && as_server test -w "$1" -a -x "$1"; }

# Where the server's files of DIR are: DIR, or the directory under /tmp that DIR/elsewhere names
# (made by start and replica when the server's user cannot reach DIR).
server_dir() {  # DIR [make]
  local dir="$1" away
  if [ -f "$dir/elsewhere" ]; then
    cat "$dir/elsewhere"
  elif [ "${2:-}" = make ] && ! reachable "$dir"; then
    away="$(mktemp -d /tmp/zv-pg.XXXXXX)"
    chmod 755 "$away"
    own "$away"
    echo "$away" >"$dir/elsewhere"
    echo "$away"
  else
    echo "$dir"
  fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The template cluster next to DIR (made when missing or of another version).
template_for() {
  local dir="$1" template="${ZV_PG_TEMPLATE:-}"
  [ -n "$template" ] || template="$(dirname "$(realpath -m "$dir")")/template"
  if [ ! -f "$template/data/PG_VERSION" ] && ! reachable "$template" 2>/dev/null; then
    # Out of the server's reach: a template under /tmp of its own for this place.
    template="/tmp/zv-pg-template-$(echo "$template" | md5sum | cut -c1-12)"
  fi
  local version
  version="$("$BINDIR/postgres" -V | awk '{print $3}' | cut -d. -f1)"
  if [ ! -f "$template/data/PG_VERSION" ] || [ "$(cat "$template/data/PG_VERSION")" != "$version" ]; then
    rm -rf "$template"
    mkdir -p "$template"
    chmod 755 "$template"
    head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$template/password"
    own "$template"
    chmod 755 "$template"
    if ! as_server "$BINDIR/initdb" -D "$template/data" -U postgres --pwfile="$template/password" \
        --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync \
        >"$template/initdb.log" 2>&1; then
      cat "$template/initdb.log" >&2
      die "initdb failed"
    fi
    cat >>"$template/data/postgresql.conf" <<'CONF'
listen_addresses = '127.0.0.1'
max_connections = 300
shared_buffers = 32MB
wal_level = replica
max_wal_senders = 10
wal_keep_size = 256MB
hot_standby = on
log_line_prefix = '%m [%p] '
CONF
  fi
  echo "$template"
}

# The socket directory: in the server's directory, unless its path is too long for a socket
# address.
socket_dir() {
  local dir="$1" srv
  srv="$(server_dir "$dir")"
  if [ ${#srv} -lt 80 ]; then
    echo "$srv/run"
  else
    [ -f "$dir/socket-dir" ] || mktemp -d /tmp/zv-pg.XXXXXX >"$dir/socket-dir"
    cat "$dir/socket-dir"
  fi
}

write_env() {  # DIR PORT PASSWORD
  local dir="$1" port="$2" password="$3"
  cat >"$dir/env.tmp" <<ENV
ZV_PG_URI=postgresql://postgres:$password@127.0.0.1:$port
ZV_PG_HOST=127.0.0.1
ZV_PG_PORT=$port
ZV_PG_USER=postgres
ZV_PG_PASSWORD=$password
ZV_PG_SOCKET_DIR=$(socket_dir "$dir")
ZV_PG_BINDIR=$BINDIR
ZV_PG_DATA=$(server_dir "$dir")/data
ZV_PG_TEMPLATE=${TEMPLATE_USED:-}
ENV
  mv "$dir/env.tmp" "$dir/env"
}

# Starts the cluster in DIR/data on PORT, or on a free port (another one if that was taken
# meanwhile); its options are kept in DIR/options for resume.
launch() {  # DIR PORT|any [-c name=value...]
  local dir="$1" wanted="$2" port sockets srv
  shift 2
  srv="$(server_dir "$dir")"
  sockets="$(socket_dir "$dir")"
  mkdir -p "$sockets"
  own "$sockets"
  echo "$*" >"$dir/options"
  for _ in 1 2 3; do
    port="$wanted"
    [ "$port" = any ] && port="$(free_port)"
    if as_server "$BINDIR/pg_ctl" -D "$srv/data" -l "$srv/log" -w -t 60 \
        -o "-p $port -k $sockets $*" start >/dev/null 2>&1; then
      echo "$port"
      return 0
    fi
  done
  tail -n 20 "$srv/log" >&2
  return 1
}

start() {  # DIR [--durable]
  local dir template port srv options=("-c fsync=off -c synchronous_commit=on")
  dir="$(realpath -m "$1")"
  [ "${2:-}" = --durable ] && options=("-c fsync=on")
  stop "$dir" 2>/dev/null
  mkdir -p "$dir"
  srv="$(server_dir "$dir" make)"
  template="$(template_for "$dir")" || exit 1
  TEMPLATE_USED="$template"
  cp -a "$template/data" "$srv/data" || die "cannot copy the template cluster"
  port="$(launch "$dir" any "${options[@]}")" || die "the server in $dir did not start"
  write_env "$dir" "$port" "$(cat "$template/password")"
}

replica() {  # DIR PRIMARY_DIR
  local dir primary port
  dir="$(realpath -m "$1")"
  primary="$(realpath -m "$2")"
  [ -f "$primary/env" ] || die "no server in $primary"
  # shellcheck disable=SC1091
  . "$primary/env"
  stop "$dir" 2>/dev/null
  mkdir -p "$dir"
  local srv
  srv="$(server_dir "$dir" make)"
  if ! as_server env PGPASSWORD="$ZV_PG_PASSWORD" "$BINDIR/pg_basebackup" -h 127.0.0.1 -p "$ZV_PG_PORT" \
      -U postgres -D "$srv/data" -R -X stream -c fast >"$dir/basebackup.log" 2>&1; then
    cat "$dir/basebackup.log" >&2
    die "the base backup of $primary failed"
  fi
  port="$(launch "$dir" any "-c fsync=off")" || die "the replica in $dir did not start"
  write_env "$dir" "$port" "$ZV_PG_PASSWORD"
}

restart() {  # DIR [fast|immediate]
  local dir
  dir="$(server_dir "$(realpath -m "$1")")"
  as_server "$BINDIR/pg_ctl" -D "$dir/data" -l "$dir/log" -m "${2:-fast}" -w -t 60 restart >/dev/null ||
    die "the server in $dir did not restart"
}

halt() {  # DIR
  local dir
  dir="$(server_dir "$(realpath -m "$1")")"
  as_server "$BINDIR/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null || die "the server in $dir did not stop"
}

resume() {  # DIR
  local dir port
  dir="$(realpath -m "$1")"
  port="$(sed -n 's/^ZV_PG_PORT=//p' "$dir/env")"
  # shellcheck disable=SC2046
  launch "$dir" "$port" $(cat "$dir/options") >/dev/null || die "the server in $dir did not start again"
}

stop() {  # DIR
  local dir srv
  dir="$(realpath -m "$1")"
  srv="$(server_dir "$dir")"
  if [ -f "$srv/data/postmaster.pid" ]; then
    as_server "$BINDIR/pg_ctl" -D "$srv/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      as_server "$BINDIR/pg_ctl" -D "$srv/data" -m immediate -w -t 30 stop >/dev/null 2>&1
  fi
  rm -rf "$srv/data" "$srv/run" "$dir/env"
  if [ -f "$dir/socket-dir" ]; then
    rm -rf "$(cat "$dir/socket-dir")" "$dir/socket-dir"
  fi
  if [ -f "$dir/elsewhere" ]; then
    [ -f "$srv/log" ] && cp "$srv/log" "$dir/log"
    rm -rf "$srv" "$dir/elsewhere"
  fi
}

case "${1:-}" in
  start) start "${2:?DIR}" "${3:-}" ;;
  replica) replica "${2:?DIR}" "${3:?PRIMARY_DIR}" ;;
  restart) restart "${2:?DIR}" "${3:-fast}" ;;
  halt) halt "${2:?DIR}" ;;
  resume) resume "${2:?DIR}" ;;
  stop) stop "${2:?DIR}" ;;
  fixture)
    fixture_dir="$(realpath -m "${3:?the fixture directory}")"
    case "${2:-}" in
      start)
        mkdir -p "$fixture_dir"
        start "$fixture_dir/postgres/shared" || exit 1
        cp "$fixture_dir/postgres/shared/env" "$fixture_dir/postgres.env"
        echo "fixture: PostgreSQL on 127.0.0.1:$(sed -n 's/^ZV_PG_PORT=//p' "$fixture_dir/postgres.env")" ;;
      stop)
        stop "$fixture_dir/postgres/shared"
        rm -f "$fixture_dir/postgres.env" ;;
      *) die "usage: postgres.sh fixture start|stop DIR" ;;
    esac ;;
  *) die "usage: postgres.sh start DIR [--durable] | replica DIR PRIMARY_DIR | restart DIR [fast|immediate] | halt DIR | resume DIR | stop DIR | fixture start|stop DIR" ;;
esac
