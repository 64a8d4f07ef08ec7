# Starts and stops the real servers the tests use. Sourced by scripts/test
# with KPZ_PEERS_DIR set; each server gets a directory under it and a free
# loopback port, and is stopped by its pid. Exports KPZ_TEST_* variables that
# the tests read (tests/support/peers.h).

# A free loopback TCP port (bind port 0 and read it back).
peers_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits until a TCP connect to 127.0.0.1:$1 succeeds (up to ~20 s).
peers_wait_port() {
  i=0
  while [ $i -lt 200 ]; do
    if python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$1)))" 2>/dev/null; then
      return 0
    fi
    i=$((i+1)); sleep 0.1
  done
  echo "peers: nothing listens on port $1" >&2
  return 1
}

peers_pids=""

peers_start_sshd() {
  d="$KPZ_PEERS_DIR/sshd"
  mkdir -p /run/sshd "$d/ak"
  chmod 700 "$d"
  ssh-keygen -q -t ed25519 -N '' -f "$d/hostkey"
  ssh-keygen -q -t rsa -b 3072 -N '' -f "$d/hostkey_rsa"
  ssh-keygen -q -t ed25519 -N '' -C kpz-test-client -f "$d/client_key"
  ssh-keygen -q -t rsa -b 3072 -N '' -C kpz-test-client-rsa -f "$d/client_rsa"
  cat "$d/client_key.pub" "$d/client_rsa.pub" > "$d/ak/root"
  port=$(peers_free_port)
  cat > "$d/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $d/hostkey
HostKey $d/hostkey_rsa
PidFile $d/pid
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AuthorizedKeysFile $d/ak/%u .ssh/authorized_keys
PasswordAuthentication yes
CFG
  /usr/sbin/sshd -D -f "$d/sshd_config" -E "$d/log" </dev/null &
  peers_pids="$peers_pids $!"
  peers_wait_port "$port"
  ssh-keyscan -p "$port" -t ed25519 127.0.0.1 2>/dev/null > "$d/known_hosts"
  export KPZ_TEST_SSHD_PORT="$port"
  export KPZ_TEST_SSHD_DIR="$d"
  export KPZ_TEST_SSH_KEY="$d/client_key"
  export KPZ_TEST_SSH_RSA_KEY="$d/client_rsa"
  export KPZ_TEST_SSH_KNOWN_HOSTS="$d/known_hosts"
  export KPZ_TEST_SSH_HOSTKEY_PUB="$d/hostkey.pub"
  export KPZ_TEST_SSH_HOSTKEY_RSA_PUB="$d/hostkey_rsa.pub"
}

peers_start() {
  peers_start_sshd
}

# Removes every account whose home lies under $1, its group and sudoers
# drop-in, then $1 itself.
peers_sweep_accounts() {
  dir=$1
  [ -n "$dir" ] && [ "$dir" != "/" ] || return 0
  awk -F: -v d="$dir/" 'index($6, d) == 1 { print $1 }' /etc/passwd | while read -r name; do
    userdel -r -f "$name" >/dev/null 2>&1 || true
    groupdel "$name" >/dev/null 2>&1 || true
    rm -f "/etc/sudoers.d/$name"
  done
  rm -rf "$dir"
}

peers_stop() {
  for pid in $peers_pids; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $peers_pids; do
    wait "$pid" 2>/dev/null || true
  done
  peers_pids=""
  [ -n "${KPZ_PEERS_DIR:-}" ] && rm -rf "$KPZ_PEERS_DIR"
}
