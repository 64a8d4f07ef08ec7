#!/bin/sh
# N checkouts and checkins of `redis temp-user` through kpz, side by side
# with N runs of redis-cli sending the same commands (AUTH, PING, ACL SETUSER
# for the checkout; AUTH, PING, ACL DELUSER for the checkin) on one
# connection each, against the same Redis. Prints the median wall time of
# one checkout+checkin pair for each and their ratio.
#
#   bench/redis_temp_user.sh [build-dir] [N]
#
# Uses the Redis that KPZ_TEST_REDIS_PORT and KPZ_TEST_REDIS_ADMIN_* name,
# or starts one with tests/peers/peers.sh (stopped by pid at exit).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
n=${2:-100}
kpz="$build/kpz"
[ -x "$kpz" ] || { echo "no $kpz: build it first" >&2; exit 1; }

started=""
cfg=$(mktemp /tmp/kpz-bench-cfg-XXXXXX)
cleanup() {
  rm -f "$cfg"
  if [ -n "$started" ]; then peers_stop; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ -z "${KPZ_TEST_REDIS_PORT:-}" ]; then
  KPZ_PEERS_DIR=$(mktemp -d /tmp/kpz-bench-XXXXXX)
  export KPZ_PEERS_DIR
  . "$root/tests/peers/peers.sh"
  started=1
  peers_start_redis
fi
port=$KPZ_TEST_REDIS_PORT
admin=$KPZ_TEST_REDIS_ADMIN_USER
admin_pw=$KPZ_TEST_REDIS_ADMIN_PASSWORD

now() { date +%s%N; }

kpz_pair() {
  name=$1
  for action in checkout checkin; do
    env -i PATH=/usr/bin:/bin KPZ_CONFIG="$cfg" KPZ_USER_EMAIL=bench@example.com \
      KPZ_USERNAME="$name" KPZ_DB_USER="$admin" KPZ_TRANSPORT_PASSWORD="$admin_pw" \
      KPZ_TLS_MODE=disable KPZ_GRANTS='~bench:* +@read +@write' \
      "$kpz" "$action" redis --method temp-user --target-host 127.0.0.1 --target-port "$port" \
      >/dev/null 2>&1 || { echo "kpz $action failed" >&2; exit 1; }
  done
}

# The password is made before the clock starts: kpz's own generation is
# part of its measured run, a shell pipeline's would dwarf it.
cli_pair() {
  name=$1
  pw=$2
  printf 'PING\nACL SETUSER %s reset on >%s ~bench:* +@read +@write\n' "$name" "$pw" |
    REDISCLI_AUTH="$admin_pw" redis-cli -h 127.0.0.1 -p "$port" --user "$admin" >/dev/null
  printf 'PING\nACL DELUSER %s\n' "$name" |
    REDISCLI_AUTH="$admin_pw" redis-cli -h 127.0.0.1 -p "$port" --user "$admin" >/dev/null
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

kpz_times=$(mktemp)
cli_times=$(mktemp)
i=0
while [ $i -lt "$n" ]; do
  # Alternate the two, so both see the same machine load.
  t0=$(now); kpz_pair "kpzbench$i"; t1=$(now)
  echo $(( (t1 - t0) / 1000 )) >> "$kpz_times"
  pw=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  t0=$(now); cli_pair "clibench$i" "$pw"; t1=$(now)
  echo $(( (t1 - t0) / 1000 )) >> "$cli_times"
  i=$((i + 1))
done
k=$(median < "$kpz_times")
c=$(median < "$cli_times")
rm -f "$kpz_times" "$cli_times"
echo "runs: $n checkout+checkin pairs each, Redis $(redis-server --version | sed 's/.*v=\([^ ]*\).*/\1/') on 127.0.0.1:$port"
echo "kpz temp-user checkout+checkin: median ${k} us"
echo "redis-cli same commands:        median ${c} us"
awk -v k="$k" -v c="$c" 'BEGIN { printf "ratio kpz/redis-cli: %.2f (goal: at most 1.30)\n", k / c }'
