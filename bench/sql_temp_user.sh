#!/bin/sh
# N checkouts and checkins of `postgres temp-user` and `mysql temp-user`
# through kpz, side by side with N pairs of runs of the native client (psql,
# mariadb) executing the same statements on one connection each, against the
# same local server, with the same TLS mode. Prints the median wall time of
# one checkout+checkin pair for each and their ratio, per engine.
#
#   bench/sql_temp_user.sh [build-dir] [N]
#
# Uses the servers that KPZ_TEST_PG_* and KPZ_TEST_MARIADB_* name, or starts
# them with tests/peers/peers.sh (stopped by pid at exit).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
n=${2:-20}
kpz="$build/kpz"
[ -x "$kpz" ] || { echo "no $kpz: build it first" >&2; exit 1; }

started=""
cfg=$(mktemp /tmp/kpz-bench-cfg-XXXXXX)
work=$(mktemp -d /tmp/kpz-bench-sql-XXXXXX)
cleanup() {
  rm -rf "$cfg" "$work"
  if [ -n "$started" ]; then peers_stop; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ -z "${KPZ_TEST_PG_PORT:-}" ] || [ -z "${KPZ_TEST_MARIADB_PORT:-}" ]; then
  KPZ_PEERS_DIR=$(mktemp -d /tmp/kpz-bench-XXXXXX)
  export KPZ_PEERS_DIR
  . "$root/tests/peers/peers.sh"
  started=1
  peers_start_postgres
  peers_start_mariadb
fi

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# kpz_pair engine name: one checkout and one checkin, two runs of kpz.
kpz_pair() {
  engine=$1
  name=$2
  if [ "$engine" = postgres ]; then
    port=$KPZ_TEST_PG_PORT user=$KPZ_TEST_PG_USER pw=$KPZ_TEST_PG_PASSWORD
    db=$KPZ_TEST_PG_DATABASE ca=$KPZ_TEST_PG_CA
  else
    port=$KPZ_TEST_MARIADB_PORT user=$KPZ_TEST_MARIADB_USER pw=$KPZ_TEST_MARIADB_PASSWORD
    db=$KPZ_TEST_MARIADB_DATABASE ca=$KPZ_TEST_MARIADB_CA
  fi
  for action in checkout checkin; do
    env -i PATH=/usr/bin:/bin KPZ_CONFIG="$cfg" KPZ_USER_EMAIL=bench@example.com \
      KPZ_USERNAME="$name" KPZ_TARGET_HOST=127.0.0.1 KPZ_TRANSPORT_PORT="$port" \
      KPZ_DB_USER="$user" KPZ_TRANSPORT_PASSWORD="$pw" KPZ_TARGET_DATABASE="$db" \
      KPZ_DB_TLS_MODE=verify-full KPZ_DB_CA_CERT_PATH="$ca" KPZ_GRANTS=select \
      "$kpz" "$action" "$engine" --method temp-user >/dev/null 2>"$work/err" ||
      { echo "kpz $action $engine failed:" >&2; cat "$work/err" >&2; exit 1; }
  done
}

# The statements kpz's temp-user runs (its debug log lists them), with the
# bind values written in: the checks of its own account and of the name,
# the login, the grants; at checkin the checks again, the end of the
# login's sessions and the drop. The scripts are written before the clock
# starts.
pg_scripts() {
  name=$1
  pw=$2
  until=$(date -u -d '+1 hour' +%Y-%m-%dT%H:%M:%SZ)
  cat > "$work/pg_out.sql" <<SQL
SELECT SESSION_USER;
SELECT rolsuper, rolcreaterole, rolreplication, rolbypassrls FROM pg_roles WHERE rolname = '$name';
SELECT COUNT(*) FROM pg_roles WHERE rolname = '$name';
CREATE ROLE "$name" WITH LOGIN PASSWORD '$pw' VALID UNTIL '$until';
GRANT CONNECT ON DATABASE "$KPZ_TEST_PG_DATABASE" TO "$name";
GRANT USAGE ON SCHEMA "public" TO "$name";
GRANT SELECT ON ALL TABLES IN SCHEMA "public" TO "$name";
SQL
  cat > "$work/pg_in.sql" <<SQL
SELECT SESSION_USER;
SELECT rolsuper, rolcreaterole, rolreplication, rolbypassrls FROM pg_roles WHERE rolname = '$name';
SELECT COUNT(*) FROM pg_roles WHERE rolname = '$name';
ALTER ROLE "$name" NOLOGIN;
SELECT pg_terminate_backend(pid)::text FROM pg_stat_activity WHERE usename = '$name' AND pid <> pg_backend_pid();
REASSIGN OWNED BY "$name" TO CURRENT_USER;
DROP OWNED BY "$name";
DROP ROLE IF EXISTS "$name";
SQL
}

psql_run() {
  PGPASSWORD="$KPZ_TEST_PG_PASSWORD" psql -X -q -At -v ON_ERROR_STOP=1 \
    "host=127.0.0.1 port=$KPZ_TEST_PG_PORT user=$KPZ_TEST_PG_USER dbname=$KPZ_TEST_PG_DATABASE sslmode=verify-full sslrootcert=$KPZ_TEST_PG_CA" \
    -f "$1" >/dev/null
}

my_scripts() {
  name=$1
  pw=$2
  cat > "$work/my_out.sql" <<SQL
SELECT CURRENT_USER();
SELECT Super_priv, Create_user_priv, Grant_priv FROM mysql.user WHERE user = '$name' AND host = '%';
SELECT COUNT(*) FROM mysql.user WHERE user = '$name' AND host = '%';
CREATE USER \`$name\`@'%' IDENTIFIED BY '$pw';
GRANT SELECT ON \`$KPZ_TEST_MARIADB_DATABASE\`.* TO \`$name\`@'%';
SQL
  cat > "$work/my_in.sql" <<SQL
SELECT CURRENT_USER();
SELECT Super_priv, Create_user_priv, Grant_priv FROM mysql.user WHERE user = '$name' AND host = '%';
DROP USER IF EXISTS \`$name\`@'%';
SELECT CAST(id AS CHAR) FROM information_schema.processlist WHERE user = '$name' AND id <> CONNECTION_ID();
SQL
}

mariadb_run() {
  MYSQL_PWD="$KPZ_TEST_MARIADB_PASSWORD" mariadb --no-defaults --protocol=TCP -h 127.0.0.1 \
    -P "$KPZ_TEST_MARIADB_PORT" -u "$KPZ_TEST_MARIADB_USER" --ssl-ca="$KPZ_TEST_MARIADB_CA" \
    --ssl-verify-server-cert -N -B "$KPZ_TEST_MARIADB_DATABASE" < "$1" >/dev/null
}

bench_engine() {
  engine=$1
  kpz_times=$work/kpz_times
  cli_times=$work/cli_times
  : > "$kpz_times"
  : > "$cli_times"
  i=0
  while [ $i -lt "$n" ]; do
    # Alternate the two, so both see the same machine load.
    t0=$(now); kpz_pair "$engine" "kpzbench$$_$i"; t1=$(now)
    echo $(( (t1 - t0) / 1000 )) >> "$kpz_times"
    pw=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
    if [ "$engine" = postgres ]; then
      pg_scripts "clibench$$_$i" "$pw"
      t0=$(now); psql_run "$work/pg_out.sql"; psql_run "$work/pg_in.sql"; t1=$(now)
    else
      my_scripts "clibench$$_$i" "$pw"
      t0=$(now); mariadb_run "$work/my_out.sql"; mariadb_run "$work/my_in.sql"; t1=$(now)
    fi
    echo $(( (t1 - t0) / 1000 )) >> "$cli_times"
    i=$((i + 1))
  done
  k=$(median < "$kpz_times")
  c=$(median < "$cli_times")
  client=psql
  [ "$engine" = mysql ] && client=mariadb
  echo "$engine: $n checkout+checkin pairs each, verify-full TLS on 127.0.0.1"
  echo "  kpz temp-user checkout+checkin: median ${k} us"
  echo "  $client same statements:      median ${c} us"
  awk -v k="$k" -v c="$c" -v cl="$client" \
    'BEGIN { printf "  ratio kpz/%s: %.2f (goal: at most 1.30)\n", cl, k / c }'
}

bench_engine postgres
bench_engine mysql
