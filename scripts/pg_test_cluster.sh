#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the test suites.
#
#   scripts/pg_test_cluster.sh start DIR   create (or reuse) the cluster in DIR, start it and print its DSN on stdout
#   scripts/pg_test_cluster.sh stop DIR    stop the cluster and remove DIR
#   scripts/pg_test_cluster.sh dsn DIR     print the DSN of a running cluster
#
# The server listens on 127.0.0.1 only, on a free port, with its socket inside DIR. TCP clients authenticate with
# SCRAM-SHA-256 as the superuser "postgres" and a random password; the database "quarn_test" is created for the tests.
# Durability is switched off (fsync, synchronous_commit, full_page_writes): the data is disposable.
# When run as root, the server runs as the OS user "postgres" (override with QUARN_PG_OS_USER).
set -euo pipefail

PG_BIN=${QUARN_PG_BIN:-/usr/lib/postgresql/15/bin}
OS_USER=${QUARN_PG_OS_USER:-postgres}
DB_USER=postgres
DB_NAME=quarn_test
MARKER=.quarn_pg_test_cluster

die() { echo "pg_test_cluster: $*" >&2; exit 1; }
usage() { echo "usage: $0 {start|stop|dsn} DIR" >&2; exit 2; }

[ $# -eq 2 ] || usage
cmd=$1
[ -n "$2" ] || usage
case "$2" in /*) dir=$2 ;; *) dir="$(pwd)/$2" ;; esac
dir=${dir%/}
[ "$dir" != "" ] && [ "$dir" != "/" ] || die "refusing to use / as the cluster directory"
data="$dir/data"
sock="$dir/sock"

[ -x "$PG_BIN/initdb" ] || die "PostgreSQL 15 binaries not found in $PG_BIN"

# Runs a command as the server's OS user (directly when we already are that user or not root).
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$OS_USER" -- "$@"
  else
    "$@"
  fi
}

is_running() {
  [ -f "$data/PG_VERSION" ] && as_owner "$PG_BIN/pg_ctl" -D "$data" status >/dev/null 2>&1
}

print_dsn() {
  [ -f "$dir/dsn" ] || die "no DSN recorded in $dir (not a cluster made by this script?)"
  cat "$dir/dsn"
}

free_port() {
  python3 - <<'EOF'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

wait_ready() { # port
  local port=$1 i
  for i in $(seq 1 300); do
    if "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$port" -d postgres 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

start() {
  if [ -e "$dir" ] && [ ! -f "$dir/$MARKER" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    die "$dir exists and is not a cluster made by this script; refusing to touch it"
  fi
  if is_running; then
    local port; port=$(cat "$dir/port")
    wait_ready "$port" || die "cluster in $dir is running but not accepting connections (see $dir/server.log)"
    print_dsn
    return 0
  fi

  if [ ! -f "$data/PG_VERSION" ] || [ ! -f "$dir/dsn" ]; then
    # Fresh cluster (a half-made one from an interrupted run is discarded).
    if [ -e "$dir" ]; then rm -rf "$dir"; fi
    mkdir -p "$dir"
    touch "$dir/$MARKER"
    if [ "$(id -u)" -eq 0 ]; then
      id "$OS_USER" >/dev/null 2>&1 || die "OS user $OS_USER does not exist"
      chown "$OS_USER": "$dir" "$dir/$MARKER"
      # The server user must be able to reach DIR.
      as_owner test -x "$dir" || die "$OS_USER cannot reach $dir (a parent directory is not searchable); use a directory under /tmp"
    fi
    chmod 0700 "$dir"
    as_owner mkdir -p "$sock"

    local password pwfile
    password=$(openssl rand -hex 24)
    pwfile="$dir/pwfile"
    ( umask 077; printf '%s\n' "$password" > "$pwfile" )
    [ "$(id -u)" -eq 0 ] && chown "$OS_USER": "$pwfile"
    as_owner "$PG_BIN/initdb" -D "$data" -U "$DB_USER" --pwfile="$pwfile" -E UTF8 --locale=C.UTF-8 \
      --auth-local=peer --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 \
      || { rm -f "$pwfile"; die "initdb failed (see $dir/initdb.log)"; }
    rm -f "$pwfile"

    as_owner tee -a "$data/postgresql.conf" >/dev/null <<EOF

# pg_test_cluster.sh: loopback only, disposable data
listen_addresses = '127.0.0.1'
unix_socket_directories = '$sock'
password_encryption = 'scram-sha-256'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 300
shared_buffers = 128MB
log_min_messages = warning
EOF
    as_owner tee "$data/pg_hba.conf" >/dev/null <<EOF
# TYPE  DATABASE  USER  ADDRESS       METHOD
local   all       all                 peer map=owner
host    all       all   127.0.0.1/32  scram-sha-256
EOF
    as_owner tee "$data/pg_ident.conf" >/dev/null <<EOF
owner   $OS_USER   $DB_USER
EOF
    printf '%s\n' "$password" > "$dir/password"
    chmod 0600 "$dir/password"
  fi

  local password port attempt started=0
  password=$(cat "$dir/password")
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    echo "$port" > "$dir/port"
    if as_owner "$PG_BIN/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 -o "-p $port" start >/dev/null 2>&1; then
      started=1
      break
    fi
    # Most likely the port was taken between probing and binding; try another one.
    as_owner "$PG_BIN/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  done
  [ "$started" -eq 1 ] || die "server did not start (see $dir/server.log)"
  wait_ready "$port" || die "server started but is not accepting connections (see $dir/server.log)"

  if ! as_owner "$PG_BIN/psql" -h "$sock" -p "$port" -U "$DB_USER" -d postgres -tAc \
      "SELECT 1 FROM pg_database WHERE datname = '$DB_NAME'" | grep -q 1; then
    as_owner "$PG_BIN/createdb" -h "$sock" -p "$port" -U "$DB_USER" "$DB_NAME" \
      || die "could not create database $DB_NAME"
  fi

  ( umask 077; printf 'postgres://%s:%s@127.0.0.1:%s/%s\n' "$DB_USER" "$password" "$port" "$DB_NAME" > "$dir/dsn" )
  print_dsn
}

stop() {
  if [ ! -e "$dir" ]; then return 0; fi
  [ -f "$dir/$MARKER" ] || die "$dir is not a cluster made by this script; refusing to remove it"
  if is_running; then
    as_owner "$PG_BIN/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null 2>&1 \
      || as_owner "$PG_BIN/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 \
      || die "could not stop the server in $dir"
  fi
  rm -rf "$dir"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  dsn) is_running || die "no cluster running in $dir"; print_dsn ;;
  *) usage ;;
esac
