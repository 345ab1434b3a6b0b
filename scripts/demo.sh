#!/usr/bin/env bash
# The main job on this machine: builds the release configuration and runs what exists end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release keelhaven_daemon keelhaven_core pipe_bench
echo "demo: built build/release."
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
echo "demo: keelhaven_core -test on a VLESS document (the VLESS outbound is not in place yet):"
printf '%s' '{"outbounds": [{"protocol": "vless", "tag": "proxy"}, {"protocol": "freedom", "tag": "direct"}]}' |
  "$core" -test | sed 's/^/  /' || true

# The tunnel: two network namespaces joined by a veth pair stand for this desktop and the network
# beyond it, so that the demo never touches this machine's own routes. keelhaven_daemon runs in
# the client namespace (with a private /run, so the host's /run/keelhaven stays as it is); the
# remote namespace serves HTTP and a UDP echo on 10.202.0.10.
if [ "$(id -u)" != 0 ]; then
  echo "demo: not root, skipping the tunnel (keelhaven_daemon needs root)"
  exit 0
fi
daemon=build/release/daemon/keelhaven_daemon
c=khdemo-c-$$
r=khdemo-r-$$
work=$(mktemp -d /tmp/khdemo-XXXXXX)
sock=$work/daemon.sock
pid=
services=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  [ -n "$services" ] && kill "$services" 2>/dev/null || true
  ip netns del "$c" 2>/dev/null || true
  ip netns del "$r" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ask() {
  echo "  -> $1" | cut -c1-160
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

source scripts/two-hosts.sh
two_hosts_up "$c" "$r"
ip netns exec "$r" python3 daemon/testdata/remote_services.py >"$work/services.log" 2>&1 &
services=$!
for _ in $(seq 100); do grep -q ready "$work/services.log" 2>/dev/null && break; sleep 0.05; done

ip netns exec "$c" unshare -m sh -c \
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
echo "demo: keelhaven_daemon is listening in network namespace $c:"
ask '{"cmd":"status"}'

document='{"log":{"loglevel":"warning"},"inbounds":[{"port":0,"protocol":"tun","settings":{"name":"vela0","MTU":1500}}],"outbounds":[{"protocol":"freedom","tag":"direct"}]}'
echo "demo: connecting with a TUN inbound and the direct outbound, kill switch on:"
ask "$(python3 -c 'import json,sys; print(json.dumps({"cmd":"connect","config":sys.argv[1],"killSwitch":True}))' "$document")"
echo "demo: routes of $c while connected:"
ip -n "$c" route show | sed 's/^/  /'
echo "demo: the route to the remote service now leads into the tunnel:"
ip netns exec "$c" ip route get 10.202.0.10 | head -1 | sed 's/^/  /'
echo "demo: an HTTP request from $c through the tunnel; the server saw the client's physical address:"
echo "  IPv4: $(ip netns exec "$c" curl -sS --max-time 10 http://10.202.0.10:8080/ip)"
echo "  IPv6: $(ip netns exec "$c" curl -sS --max-time 10 'http://[fd00:202::10]:8080/ip')"
echo "demo: 1 MiB over the tunnel:"
ip netns exec "$c" curl -sS --max-time 20 -o /dev/null -w '  %{size_download} bytes at %{speed_download} bytes/s\n' \
  http://10.202.0.10:8080/file
echo "demo: a UDP round trip through the tunnel:"
ip netns exec "$c" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(b"hello", ("10.202.0.10", 9000)); print("  ", s.recvfrom(100))'
echo "demo: a ping to an address nobody has is answered by the tunnel itself:"
ip netns exec "$c" ping -c 1 -W 3 10.99.99.99 | sed -n 2p | sed 's/^/  /'
ask '{"cmd":"disconnect"}'
echo "demo: routes of $c after disconnect:"
ip -n "$c" route show | sed 's/^/  /'

kill -TERM "$pid"
wait "$pid" && status=0 || status=$?
pid=
echo "demo: keelhaven_daemon stopped on SIGTERM with status $status; its log:"
sed 's/^/  /' "$work/daemon.log"
