#!/usr/bin/env bash
# The main job on this machine: builds the release configuration and runs what exists end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release keelhaven_daemon keelhaven_core pipe_bench
echo "demo: built build/release; the core's shared types are in place."
if [ -x build/release/bench/pipe_bench ]; then
  echo "demo: moving payload through the core's pipe and copy loop:"
  build/release/bench/pipe_bench --quick
fi

# The configuration loader through the standalone core: a document of what loads today, then the
# client's typical document, whose protocols and sections report the modules still missing.
core=build/release/core/main/keelhaven_core
echo "demo: keelhaven_core -test on a document with the logger and policies:"
printf '%s' '{ // comments are allowed
  "log": {"loglevel": "warning", "access": "none"},
  "policy": {"levels": {"0": {"handshake": 4, "connIdle": 300}}}
}' | "$core" -test && echo "  accepted"
echo "demo: keelhaven_core -test on a broken document:"
printf '{\n  "log": {\n    "loglevel": warning\n  }\n}' | "$core" -test | sed 's/^/  /' || true
echo "demo: keelhaven_core -test on the client's typical document (protocol modules not yet in place):"
printf '%s' '{"outbounds": [{"protocol": "vless", "tag": "proxy"}, {"protocol": "freedom", "tag": "direct"}]}' |
  "$core" -test | sed 's/^/  /' || true

# The daemon, in a network namespace of its own (so that its routes never touch this machine's
# network) with a private /run (so that the host's /run/keelhaven stays as it is).
if [ "$(id -u)" != 0 ]; then
  echo "demo: not root, skipping keelhaven_daemon (it needs root)"
  exit 0
fi
daemon=build/release/daemon/keelhaven_daemon
ns=khdemo-$$
work=$(mktemp -d /tmp/khdemo-XXXXXX)
sock=$work/daemon.sock
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ask() {
  echo "  -> $1"
  python3 - "$sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print("  <- " + data.decode().rstrip("\n"))
PY
}

ip netns add "$ns"
ip -n "$ns" link set lo up
# An uplink inside the namespace so that the daemon finds an egress interface.
ip -n "$ns" link add up0 type veth peer name up1
ip -n "$ns" link set up0 up
ip -n "$ns" link set up1 up
ip -n "$ns" addr add 10.200.0.1/24 dev up0
ip -n "$ns" route add default via 10.200.0.254

ip netns exec "$ns" unshare -m sh -c \
  'mount --make-rprivate / && mount -t tmpfs tmpfs /run && exec "$0" -socket "$1" -datDir "$2"' \
  "$daemon" "$sock" "$work" 2>"$work/daemon.log" &
pid=$!
for _ in $(seq 100); do
  [ -S "$sock" ] && break
  sleep 0.1
done
if [ ! -S "$sock" ]; then
  echo "demo: keelhaven_daemon did not start:" >&2
  cat "$work/daemon.log" >&2
  exit 1
fi
echo "demo: keelhaven_daemon is listening in network namespace $ns:"
ask '{"cmd":"status"}'
ask '{"cmd":"observatory_status"}'

# The core does not create its TUN device yet; the demo creates it in its place.
ip -n "$ns" tuntap add vela0 mode tun
echo "demo: connecting with the kill switch (the demo created the TUN device vela0):"
ask '{"cmd":"connect","config":"{\"log\":{\"loglevel\":\"warning\"},\"policy\":{}}","killSwitch":true}'
ask '{"cmd":"status"}'
echo "demo: default routes in $ns while connected:"
ip -n "$ns" route show default | sed 's/^/  /'
ip -n "$ns" -6 route show default | sed 's/^/  /'
ask '{"cmd":"disconnect"}'
ip -n "$ns" link del vela0
echo "demo: default routes in $ns after disconnect:"
ip -n "$ns" route show default | sed 's/^/  /'

kill -TERM "$pid"
wait "$pid" && status=0 || status=$?
pid=
echo "demo: keelhaven_daemon stopped on SIGTERM with status $status; its log:"
sed 's/^/  /' "$work/daemon.log"
