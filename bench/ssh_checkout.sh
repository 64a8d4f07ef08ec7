#!/bin/bash
# `kpz checkout ssh --method ephemeral-key` plus its checkin over the SSH
# transport, side by side with the OpenSSH client doing the same steps on the
# same sshd in one session each: check the account, create it, allow key-only
# login, make its .ssh directory and install a key (one session); remove the
# key, look for a sudoers drop-in, delete the account with its home (another
# session). The sshd is a throwaway one on a free loopback port, started as
# the tests start theirs (tests/peers/peers.sh) and stopped by pid; every
# account lives under a per-run home root and is removed on every way out.
# Rounds alternate the two, so load changes fall on both; the medians of the
# whole checkout plus checkin and their ratio are printed.
#   sudo bench/ssh_checkout.sh [path/to/kpz]        ROUNDS=15 by default
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kpz=${1:-$root/build/kpz}
rounds=${ROUNDS:-15}
[ "$(id -u)" -eq 0 ] || { echo "ssh_checkout.sh: needs root (it creates accounts)" >&2; exit 1; }

KPZ_PEERS_DIR=$(mktemp -d /tmp/kpz-bench-peers-XXXXXX)
homes=$(mktemp -d /tmp/kpzb-homes-XXXXXX)
chmod 755 "$homes"
export KPZ_PEERS_DIR
. "$root/tests/peers/peers.sh"
trap 'peers_stop; peers_sweep_accounts "$homes"' EXIT
trap 'exit 130' INT TERM
peers_start_sshd >/dev/null
d=$KPZ_TEST_SSHD_DIR
port=$KPZ_TEST_SSHD_PORT
cfg="$homes/kpz.yml"
: > "$cfg"

ssh_cmd=(ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes
  -o "UserKnownHostsFile=$d/known_hosts" -o IdentitiesOnly=yes -i "$d/client_key"
  -p "$port" root@127.0.0.1)

kpz_round() {
  local name=$1
  local args=(ssh --method ephemeral-key --transport=ssh --target-host 127.0.0.1
    --transport-port "$port" --transport-user root --transport-key-path "$d/client_key"
    --known-hosts "$d/known_hosts")
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin KPZ_CONFIG="$cfg" KPZ_USER_EMAIL=bench@example.com \
    KPZ_TRANSACTION_ID="tx-$name" KPZ_USERNAME="$name" KPZ_HOME_ROOT="$homes" \
    KPZ_DELETE_USER=true KPZ_REMOVE_HOME=true KPZ_LOG_LEVEL=warn \
    "$kpz" checkout "${args[@]}" > "$homes/payload.json"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin KPZ_CONFIG="$cfg" KPZ_USER_EMAIL=bench@example.com \
    KPZ_TRANSACTION_ID="tx-$name" KPZ_USERNAME="$name" KPZ_HOME_ROOT="$homes" \
    KPZ_DELETE_USER=true KPZ_REMOVE_HOME=true KPZ_LOG_LEVEL=warn \
    "$kpz" checkin "${args[@]}"
}

# The OpenSSH side's two sessions, as scripts fed to "sh -s".
cat > "$homes/checkout.sh" <<'SH'
set -e
id -u -- "$1" >/dev/null 2>&1 || useradd -m -d "$2" -- "$1"
usermod -p '*' -- "$1"
umask 077
mkdir -p -- "$2/.ssh"
chown -h -- "$1" "$2/.ssh"
printf '%s\n' "$3" > "$2/.ssh/authorized_keys"
chown -h -- "$1" "$2/.ssh/authorized_keys"
SH
cat > "$homes/checkin.sh" <<'SH'
set -e
grep -v ' tolmere-kpz:bench@example.com' "$2/.ssh/authorized_keys" > "$2/.ssh/ak.new" || true
if [ -s "$2/.ssh/ak.new" ]; then mv -f "$2/.ssh/ak.new" "$2/.ssh/authorized_keys"
else rm -f "$2/.ssh/ak.new" "$2/.ssh/authorized_keys"; fi
if [ -e "/etc/sudoers.d/$1" ]; then rm -f "/etc/sudoers.d/$1"; fi
if id -u -- "$1" >/dev/null 2>&1; then userdel -r -- "$1" 2>/dev/null; fi
SH

openssh_round() {
  local name=$1 home="$homes/$1"
  rm -f "$homes/key" "$homes/key.pub"
  ssh-keygen -q -t ed25519 -N '' -C "tolmere-kpz:bench@example.com:tx-$name" -f "$homes/key"
  "${ssh_cmd[@]}" sh -s -- "$name" "$home" "'$(cat "$homes/key.pub")'" < "$homes/checkout.sh"
  "${ssh_cmd[@]}" sh -s -- "$name" "$home" < "$homes/checkin.sh"
}

now() { date +%s%N; }
results="$homes/results"
: > "$results"
for i in $(seq 1 "$rounds"); do
  tag=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
  for side in kpz openssh; do
    # Odd rounds start with kpz, even rounds with OpenSSH.
    if [ $((i % 2)) -eq 0 ]; then side=$([ "$side" = kpz ] && echo openssh || echo kpz); fi
    name="kpzb${tag}${side:0:1}"
    t0=$(now)
    if [ "$side" = kpz ]; then kpz_round "$name"; else openssh_round "$name"; fi
    t1=$(now)
    if id -u -- "$name" >/dev/null 2>&1; then
      echo "ssh_checkout.sh: $side left the account $name behind" >&2
      exit 1
    fi
    echo "$side $(( (t1 - t0) / 1000 ))" >> "$results"
  done
done
python3 - "$results" <<'PY'
import statistics, sys
t = {}
for line in open(sys.argv[1]):
    side, us = line.split()
    t.setdefault(side, []).append(int(us) / 1000)
m = {k: statistics.median(v) for k, v in t.items()}
print(f"kpz checkout+checkin      median {m['kpz']:.0f} ms over {len(t['kpz'])} rounds")
print(f"OpenSSH, one session each median {m['openssh']:.0f} ms over {len(t['openssh'])} rounds")
print(f"ratio                     {m['kpz'] / m['openssh']:.2f}x")
PY
