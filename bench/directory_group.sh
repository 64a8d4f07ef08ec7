#!/bin/sh
# N checkouts and checkins of `ssh directory-group` through kpz, side by side
# with N pairs of ldapmodify runs that make the same change (StartTLS, a
# simple bind as the same account, add the member; again, delete it),
# against the same slapd. Prints the median wall time of one
# checkout+checkin pair for each and their ratio. kpz also looks up the user
# and the group by search and reads the root DSE; ldapmodify is told the DNs.
#
#   bench/directory_group.sh [build-dir] [N]
#
# Uses the slapd that KPZ_TEST_LDAP_* name, or starts one with
# tests/peers/peers.sh (stopped by pid at exit).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
n=${2:-100}
kpz="$build/kpz"
[ -x "$kpz" ] || { echo "no $kpz: build it first" >&2; exit 1; }

started=""
cfg=$(mktemp /tmp/kpz-bench-cfg-XXXXXX)
name="kpzbench$$"
cleanup() {
  if [ -n "${KPZ_TEST_LDAP_PORT:-}" ]; then
    LDAPNOINIT=1 ldapdelete -x -H "ldap://127.0.0.1:$KPZ_TEST_LDAP_PORT" -D "$KPZ_TEST_LDAP_ADMIN_DN" \
      -w "$KPZ_TEST_LDAP_ADMIN_PASSWORD" -c "$user" "$group" >/dev/null 2>&1 || true
  fi
  rm -f "$cfg"
  if [ -n "$started" ]; then peers_stop; fi
}
user="uid=$name,ou=people,${KPZ_TEST_LDAP_BASE_DN:-dc=example,dc=test}"
group="cn=$name,ou=groups,${KPZ_TEST_LDAP_BASE_DN:-dc=example,dc=test}"
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ -z "${KPZ_TEST_LDAP_PORT:-}" ]; then
  KPZ_PEERS_DIR=$(mktemp -d /tmp/kpz-bench-XXXXXX)
  export KPZ_PEERS_DIR
  . "$root/tests/peers/peers.sh"
  started=1
  peers_start_slapd
fi
port=$KPZ_TEST_LDAP_PORT
url="ldap://127.0.0.1:$port"
base=$KPZ_TEST_LDAP_BASE_DN
printf 'dn: %s\nobjectClass: inetOrgPerson\ncn: %s-user\nsn: %s\nuid: %s\nmail: %s@example.test\n\ndn: %s\nobjectClass: groupOfNames\ncn: %s\nmember: cn=placeholder\n' \
  "$user" "$name" "$name" "$name" "$name" "$group" "$name" |
  LDAPNOINIT=1 ldapadd -x -H "$url" -D "$KPZ_TEST_LDAP_ADMIN_DN" -w "$KPZ_TEST_LDAP_ADMIN_PASSWORD" >/dev/null

now() { date +%s%N; }

kpz_pair() {
  for action in checkout checkin; do
    env -i PATH=/usr/bin:/bin KPZ_CONFIG="$cfg" KPZ_USER_EMAIL="$name@example.test" \
      KPZ_TRANSPORT_USER="$KPZ_TEST_LDAP_BIND_DN" KPZ_TRANSPORT_PASSWORD="$KPZ_TEST_LDAP_BIND_PASSWORD" \
      KPZ_DIRECTORY_BASE_DN="$base" KPZ_GROUPS="$name" \
      "$kpz" "$action" ssh --method directory-group --target-host 127.0.0.1 --transport-port "$port" \
      >/dev/null 2>&1 || { echo "kpz $action failed" >&2; exit 1; }
  done
}

tool_pair() {
  for op in add delete; do
    printf 'dn: %s\nchangetype: modify\n%s: member\nmember: %s\n' "$group" "$op" "$user" |
      LDAPTLS_REQCERT=never ldapmodify -ZZ -x -H "$url" -D "$KPZ_TEST_LDAP_BIND_DN" \
        -w "$KPZ_TEST_LDAP_BIND_PASSWORD" >/dev/null
  done
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

kpz_times=$(mktemp)
tool_times=$(mktemp)
i=0
while [ $i -lt "$n" ]; do
  # Alternate the two, so both see the same machine load.
  t0=$(now); kpz_pair; t1=$(now)
  echo $(( (t1 - t0) / 1000 )) >> "$kpz_times"
  t0=$(now); tool_pair; t1=$(now)
  echo $(( (t1 - t0) / 1000 )) >> "$tool_times"
  i=$((i + 1))
done
k=$(median < "$kpz_times")
c=$(median < "$tool_times")
rm -f "$kpz_times" "$tool_times"
echo "runs: $n checkout+checkin pairs each, slapd $(dpkg-query -W -f='${Version}' slapd 2>/dev/null) on 127.0.0.1:$port, StartTLS"
echo "kpz directory-group checkout+checkin: median ${k} us"
echo "ldapmodify same changes:             median ${c} us"
awk -v k="$k" -v c="$c" 'BEGIN { printf "ratio kpz/ldapmodify: %.2f\n", k / c }'
