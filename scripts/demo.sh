#!/usr/bin/env bash
# The main job on this machine: builds the release configuration and runs the product end to end.
#   bash scripts/demo.sh            a desktop uses the keelhaven command line: it imports a
#                                   subscription over HTTPS, measures its servers, connects to the
#                                   one that works (the project's VLESS server, Vision over
#                                   REALITY), passes HTTP, HTTPS, UDP and DNS through the tunnel
#                                   and disconnects
#   bash scripts/demo.sh --direct   the tunnel with the direct outbound only, driven over the
#                                   daemon's control socket
set -euo pipefail
cd "$(dirname "$0")/.."
road=cli
case "${1:-}" in
  "") ;;
  --direct) road=direct ;;
  *) echo "usage: $0 [--direct]" >&2; exit 2 ;;
esac
# KH_DEMO_BUILD=test runs the sanitizer build instead (build/test), for checking the demo itself.
kind=${KH_DEMO_BUILD:-release}
bin=build/$kind
[ "$kind" = test ] && export LSAN_OPTIONS=suppressions=$PWD/client/testing/lsan.supp
bash scripts/install-deps.sh
bash scripts/build.sh "$kind" keelhaven_daemon keelhaven keelhaven_test_server Vela
echo "demo: built $bin."

# Network namespaces stand for this desktop and the network beyond it, so that the demo never
# touches this machine's own routes. keelhaven_daemon runs in the desktop namespace (with a private
# /run, so the host's /run/keelhaven stays as it is).
if [ "$(id -u)" != 0 ]; then
  echo "demo: not root, skipping the tunnel (keelhaven_daemon needs root)"
  exit 0
fi
daemon=$bin/daemon/keelhaven_daemon
c=khdemo-c-$$
g=khdemo-g-$$
r=khdemo-r-$$
work=$(mktemp -d /tmp/khdemo-XXXXXX)
chmod 755 "$work"
sock=$work/daemon.sock
pid=
services=
vless_road_pids=()
cli_road_pids=()
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  [ -n "$services" ] && kill "$services" 2>/dev/null || true
  for p in "${vless_road_pids[@]}" "${cli_road_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$c" "$g" "$r"; do ip netns del "$ns" 2>/dev/null || true; done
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
start_daemon() {
  source scripts/cli-road.sh
  daemon_up "$c" "$daemon" "$sock" "$work" "$work/daemon.log"
  pid=$daemon_pid
}
show_logs() {
  for f in "$work/daemon.log" "$work/server.log" "$work/subscription.log"; do
    [ -s "$f" ] && { echo "== $f" >&2; tail -n 40 "$f" >&2; }
  done
}

if [ "$road" = cli ]; then
  # The desktop (IPv4 only, a Wi-Fi-like default route, a firewall that drops new incoming
  # connections) reaches the remote network through a router, as a desktop reaches a provider.
  source scripts/cli-road.sh
  if ! desktop_world_up "$c" "$g" "$r" "$work" "$PWD/$bin/client/keelhaven" "$daemon" \
    "$bin/tests/peers/vless_server/keelhaven_test_server"; then
    show_logs
    exit 1
  fi
  pid=$daemon_pid
  echo "demo: desktop $c (10.201.0.1) -> router $g -> remote $r: keelhaven_test_server (VLESS, REALITY,"
  echo "      Vision) on 10.203.0.2:443, nginx, dnsmasq on 10.202.0.11, and a provider serving the"
  echo "      subscription at $cli_subscription_url with three share links: a server nobody answers"
  echo "      for, the right server with a wrong REALITY key, and the right one."
  echo "demo: keelhaven_daemon runs in $c; keelhaven is the command line a user types:"
  say() {
    echo "\$ keelhaven $*"
    local rc=0
    kh "$@" >"$work/say.out" 2>&1 || rc=$?
    # The measuring core's start-up line says nothing here; its other lines stay.
    grep -v 'core: Vela .* started' "$work/say.out" | sed 's/^/  /'

    if [ "$rc" != 0 ]; then
      echo "demo: keelhaven $1 failed with status $rc" >&2
      show_logs
      exit 1
    fi
  }
  say import "$cli_subscription_url"
  say subscriptions
  say servers --ping
  say dns add "Provider DNS" 10.202.0.11 --protocol udp
  for builtin in Google Cloudflare Quad9; do say dns disable "$builtin"; done
  say dns list
  say connect
  say status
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
  grep -E 'with vision|vision: ' "$work/server.log" | sed 's/^/  /' | tail -n 4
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
  say disconnect
  say status
  echo "demo: routes of $c after disconnect:"
  ip -n "$c" route show | sed 's/^/  /'
else
source scripts/two-hosts.sh
two_hosts_up "$c" "$r"
ip netns exec "$r" python3 daemon/testdata/remote_services.py >"$work/services.log" 2>&1 &
services=$!
for _ in $(seq 100); do grep -q ready "$work/services.log" 2>/dev/null && break; sleep 0.05; done
start_daemon
echo "demo: keelhaven_daemon is listening in network namespace $c:"
ask '{"cmd":"status"}'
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
ask '{"cmd":"disconnect"}'
echo "demo: routes of $c after disconnect:"
ip -n "$c" route show | sed 's/^/  /'
fi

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
