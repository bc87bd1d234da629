#!/usr/bin/env bash
# Throwaway PostgreSQL cluster for tests (the CTest fixture "postgres").
#   pg_fixture.sh start DIR   initdb + pg_ctl start as the postgres user on a free loopback port;
#                             writes the libpq connection string to DIR/conninfo (mode 0600);
#                             TLS is on with a test CA (DIR/ca.pem) and a certificate for
#                             127.0.0.1; clients without TLS still connect
#   pg_fixture.sh stop DIR    stops the cluster and removes it
# Runs as root (runuser); password authentication with a random password.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?state folder}

bin=/usr/lib/postgresql/15/bin
[ -x "$bin/initdb" ] || bin=$(dirname "$(command -v initdb)")

stop_cluster() {
  [ -f "$dir/datadir" ] || return 0
  local data
  data=$(cat "$dir/datadir")
  if [ -d "$data/db" ]; then
    runuser -u postgres -- "$bin/pg_ctl" -D "$data/db" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$data"
  rm -f "$dir/datadir" "$dir/conninfo" "$dir/ca.pem"
}

case $cmd in
  start)
    [ "$(id -u)" -eq 0 ] || { echo "pg_fixture: must run as root" >&2; exit 1; }
    mkdir -p "$dir"
    stop_cluster
    data=$(mktemp -d /tmp/yub-pg-XXXXXX)
    echo "$data" >"$dir/datadir"
    chown postgres "$data"
    chmod 0700 "$data"
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    (umask 077; echo "$password" >"$data/pwfile")
    chown postgres "$data/pwfile"
    runuser -u postgres -- "$bin/initdb" -D "$data/db" -U postgres --pwfile="$data/pwfile" \
      -A scram-sha-256 -E UTF8 --no-sync >"$data/initdb.log" 2>&1 ||
      { cat "$data/initdb.log" >&2; exit 1; }
    rm -f "$data/pwfile"
    # A throwaway CA and a server certificate for 127.0.0.1, so that verify-full is tested for real.
    tls="$data/tls"
    mkdir -p "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -keyout "$tls/ca.key" -out "$tls/ca.pem" -subj "/CN=Yubrel Test PostgreSQL CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      >/dev/null 2>&1
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls/server.key" \
      -out "$tls/server.csr" -subj "/CN=127.0.0.1" >/dev/null 2>&1
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$tls/ext"
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
      -days 2 -extfile "$tls/ext" -out "$tls/server.crt" >/dev/null 2>&1
    chown -R postgres "$tls"
    chmod 0600 "$tls/server.key"
    cp "$tls/ca.pem" "$dir/ca.pem"
    for attempt in $(seq 1 20); do
      port=$((20000 + RANDOM % 40000))
      if runuser -u postgres -- "$bin/pg_ctl" -D "$data/db" -l "$data/server.log" -w -t 30 \
        -o "-p $port -k $data -c listen_addresses=127.0.0.1 -c fsync=off -c ssl=on \
          -c ssl_cert_file=$tls/server.crt -c ssl_key_file=$tls/server.key" start >/dev/null 2>&1; then
        (umask 077
         echo "host=127.0.0.1 port=$port user=postgres password=$password dbname=postgres" \
           >"$dir/conninfo")
        echo "pg_fixture: cluster on 127.0.0.1:$port"
        exit 0
      fi
    done
    cat "$data/server.log" >&2 || true
    echo "pg_fixture: no free port found" >&2
    exit 1
    ;;
  stop)
    stop_cluster
    ;;
  *)
    echo "pg_fixture: unknown command $cmd" >&2
    exit 2
    ;;
esac
