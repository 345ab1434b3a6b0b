#!/usr/bin/env bash
# The main job on this machine: builds the release configuration and runs what exists end to end.
#   bash scripts/demo.sh            the tunnel to the project's VLESS server: Vision over REALITY
#                                   with the client's typical document
#   bash scripts/demo.sh --direct   the tunnel with the direct outbound only
set -euo pipefail
cd "$(dirname "$0")/.."
road=vless
case "${1:-}" in
  "") ;;
  --direct) road=direct ;;
  *) echo "usage: $0 [--direct]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
bash scripts/build.sh release keelhaven_daemon keelhaven_core pipe_bench keelhaven_test_server
echo "demo: built build/release."
if [ -x build/release/bench/pipe_bench ]; then
  echo "demo: moving payload through the core's pipe and copy loop:"
  build/release/bench/pipe_bench --quick
fi

# The configuration loader through the standalone core: a document that loads, a broken one, and a
# VLESS outbound that names no server.
core=build/release/core/main/keelhaven_core
echo "demo: keelhaven_core -test on a document with the logger and policies:"
printf '%s' '{ // comments are allowed
  "log": {"loglevel": "warning", "access": "none"},
  "policy": {"levels": {"0": {"handshake": 4, "connIdle": 300}}}
}' | "$core" -test && echo "  accepted"
echo "demo: keelhaven_core -test on a broken document:"
printf '{\n  "log": {\n    "loglevel": warning\n  }\n}' | "$core" -test | sed 's/^/  /' || true
echo "demo: keelhaven_core -test on a VLESS outbound without a server:"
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
vless_road_pids=()
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  [ -n "$services" ] && kill "$services" 2>/dev/null || true
  for p in "${vless_road_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$c" 2>/dev/null || true
  ip netns del "$r" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Sends one command, prints it (shortened) and the answer; the answer is also left in $answer.
ask() {
  echo "  -> $1" | tr -d '\n' | cut -c1-160
  answer=$(ask_quiet "$1")
  echo "  <- $answer"
}
ask_quiet() {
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
print(data.decode().rstrip("\n"))
PY
}
connect_line() {
  python3 -c 'import json,sys; print(json.dumps({"cmd":"connect","config":sys.argv[1],"killSwitch":sys.argv[2] == "1"}))' "$1" "$2"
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

if [ "$road" = vless ]; then
  source scripts/vless-road.sh
  server_bin=build/release/tests/peers/vless_server/keelhaven_test_server
  if vless_road_up "$r" "$work" "$server_bin"; then
    echo "demo: keelhaven_test_server (REALITY, Vision) listens on 10.201.0.2:443 in $r; nginx is its destination site."
    echo "demo: connecting with the client's typical document (VLESS, Vision, REALITY, chrome, dns-out, direct):"
    ask "$(connect_line "$vless_document" 0)"
  else
    answer="the VLESS server did not start"
  fi
  case "$answer" in
    *'"connected":true'*) ;;
    *)
      echo "demo: the VLESS road did not come up ($answer); the logs:" >&2
      for f in "$work/daemon.log" "$work/server.log" "$work/server.out"; do
        [ -s "$f" ] && { echo "== $f" >&2; tail -n 40 "$f" >&2; }
      done
      exit 1
      ;;
  esac
fi
if [ "$road" = vless ]; then
  echo "demo: an HTTP request through the tunnel; the service saw the VLESS server's address:"
  echo "  $(ip netns exec "$c" curl -sS --max-time 10 http://10.202.0.10:8080/ip)"
  echo "demo: 1 MiB over HTTP through the tunnel:"
  ip netns exec "$c" curl -sS --max-time 20 -o /dev/null -w '  %{size_download} bytes at %{speed_download} bytes/s\n' \
    http://10.202.0.10:8080/file
  echo "demo: 1 MiB over HTTPS (TLS 1.3 inside the tunnel, so Vision leaves the outer layer):"
  ip netns exec "$c" curl -sS --tlsv1.3 --cacert "$work/ca.pem" --max-time 20 -o "$work/big.got" \
    -w '  %{size_download} bytes at %{speed_download} bytes/s\n' https://10.202.0.10:8443/big
  cmp -s "$work/big.got" "$work/www/big" && echo "  the bytes match the site's file"
  echo "demo: what the server saw:"
  grep -E 'with vision|vision: ' "$work/server.log" | sed 's/^/  /' | tail -n 6
  echo "demo: a UDP round trip through the tunnel (XUDP inside VLESS):"
  ip netns exec "$c" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(b"hello", ("10.202.0.10", 9000)); print("  ", s.recvfrom(100))'
  echo "demo: a DNS query to any address on port 53 is answered through dns-out:"
  ip netns exec "$c" python3 -c '
import socket, struct
q = struct.pack(">HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x03svc\x04test\x00" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(q, ("10.99.0.53", 53)); print("   svc.test ->", socket.inet_ntoa(s.recv(512)[-4:]))'
else
document='{"log":{"loglevel":"warning"},"inbounds":[{"port":0,"protocol":"tun","settings":{"name":"vela0","MTU":1500}}],"outbounds":[{"protocol":"freedom","tag":"direct"}]}'
echo "demo: connecting with a TUN inbound and the direct outbound, kill switch on:"
ask "$(connect_line "$document" 1)"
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
fi
ask '{"cmd":"disconnect"}'
echo "demo: routes of $c after disconnect:"
ip -n "$c" route show | sed 's/^/  /'

kill -TERM "$pid"
wait "$pid" && status=0 || status=$?
pid=
echo "demo: keelhaven_daemon stopped on SIGTERM with status $status; its log:"
sed 's/^/  /' "$work/daemon.log"
if [ -s "$work/server.out" ]; then
  for p in "${vless_road_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${vless_road_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  vless_road_pids=()
  echo "demo: keelhaven_test_server's counters:"
  grep -v listening "$work/server.out" | sed 's/^/  /'
fi
