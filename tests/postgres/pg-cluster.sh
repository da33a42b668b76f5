#!/usr/bin/env bash
# A throwaway PostgreSQL server for tests and benchmarks, on a free loopback port.
#   pg-cluster.sh start DIR    creates a cluster in DIR (a new directory whose parent others can
#                              enter, e.g. under /tmp) unless there is one, starts it and prints
#                              its postgresql:// URL (user kx, password in the URL)
#   pg-cluster.sh stop DIR     stops it; DIR is kept, so start brings the same data back
#   pg-cluster.sh remove DIR   stops it if running and deletes DIR
# PostgreSQL refuses to run as root: run as root, the cluster belongs to the user postgres.
# Exit status 77 when the PostgreSQL server programs are not installed.
set -euo pipefail
cmd=${1:?usage: pg-cluster.sh start|stop|remove DIR}
dir=${2:?usage: pg-cluster.sh start|stop|remove DIR}

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "pg-cluster.sh: no PostgreSQL server programs under /usr/lib/postgresql (install postgresql-15)" >&2
    exit 77
fi

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

case "$cmd" in
start)
    if [ ! -d "$dir/data" ]; then
        mkdir -p "$dir"
        chmod 0755 "$dir"
        [ "$(id -u)" -ne 0 ] || chown postgres: "$dir"
        password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
        printf '%s\n' "$password" >"$dir/password"
        [ "$(id -u)" -ne 0 ] || chown postgres: "$dir/password"
        as_owner "$bin/initdb" -D "$dir/data" -U kx --pwfile="$dir/password" -A scram-sha-256 \
            -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 ||
            { cat "$dir/initdb.log" >&2; exit 1; }
        free_port >"$dir/port"
    fi
    port=$(cat "$dir/port")
    # Test data only: nothing needs to survive a crash of the machine.
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
        -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off" \
        start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "postgresql://kx:$(cat "$dir/password")@127.0.0.1:$port/postgres"
    ;;
stop)
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
remove)
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
*)
    echo "pg-cluster.sh: unknown command $cmd" >&2
    exit 2
    ;;
esac
