#!/usr/bin/env bash
# The command line end to end, as root: a desktop namespace (IPv4 only, a Wi-Fi-like default route,
# a firewall that drops new incoming connections) behind a router, and the remote network with
# the project's VLESS server (REALITY, Vision), nginx, dnsmasq and an HTTPS subscription server.
# keelhaven_daemon runs in the desktop; keelhaven imports the subscription over HTTPS, measures,
# connects, reports its status and checks, carries traffic, and disconnects.
#   cli_net_test.sh SOURCE_DIR KEELHAVEN DAEMON TEST_SERVER
set -euo pipefail
source_dir=$1 keelhaven=$2 daemon=$3 test_server=$4
cd "$source_dir"
if [ "$(id -u)" != 0 ]; then echo "needs root"; exit 77; fi

c=khcli-c-$$ router=khcli-g-$$ r=khcli-r-$$
work=$(mktemp -d /tmp/khcli-XXXXXX)
chmod 755 "$work"
daemon_pid=
services=
vless_road_pids=()
cli_road_pids=()
cleanup() {
  local status=$?
  if [ "$status" != 0 ]; then
    for f in "$work/daemon.log" "$work/server.log" "$work/subscription.log" "$work/last.err"; do
      [ -s "$f" ] && { echo "== $f"; tail -n 40 "$f"; }
    done
  fi
  [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  for p in $services "${vless_road_pids[@]}" "${cli_road_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$c" "$router" "$r"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

failures=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then
    echo "ok: $name"
  else
    echo "FAILED: $name"
    failures=$((failures + 1))
    sed 's/^/  keelhaven: /' "$work/last.err" | tail -n 20
  fi
}
# The value at a path of a JSON text: jget TEXT 'o["status"]'
jget() { python3 -c 'import json,sys; o=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
# Runs keelhaven; its standard output in $out, standard error in $work/last.err, status in $rc.
run() { rc=0; out=$(kh "$@" 2>"$work/last.err") || rc=$?; }

source scripts/cli-road.sh
desktop_world_up "$c" "$router" "$r" "$work" "$keelhaven" "$daemon" "$test_server"

run --json import "$cli_subscription_url"
check "import over HTTPS" test "$rc" = 0
check "import names the subscription by its profile title" test "$(jget "$out" 'o["name"]')" = "Keelhaven demo"
check "import counts three servers" test "$(jget "$out" 'o["servers"]')" = 3
sub_id=$(jget "$out" 'o["id"]')
run --json subscriptions
check "the subscription is stored, active and updating" test \
  "$(jget "$out" '[(s["id"], s["active"], s["autoUpdate"]) for s in o]')" = "[('$sub_id', True, True)]"

run --json servers --ping
check "servers --ping" test "$rc" = 0
check "the measured server comes first" test "$(jget "$out" '(o[0]["name"], o[0]["pingMs"] >= 0)')" = "('Home', True)"
check "the two that fail after it, marked failed" test \
  "$(jget "$out" 'sorted((s["name"], s["pingMs"]) for s in o[1:])')" = "[('Far away', -2), ('Wrong key', -2)]"
run servers --ping
check "a progress line while measuring" grep -q 'Measuring 3 of 3 servers' "$work/last.err"

run dns add "Remote DNS" 10.202.0.11 --protocol udp
for builtin in Google Cloudflare Quad9; do run dns disable "$builtin"; done
run --json dns list
check "one DNS server left enabled" test "$(jget "$out" '[e["ip"] for e in o if e["enabled"]]')" = "['10.202.0.11']"
run dns disable "Remote DNS"
check "the last enabled DNS server cannot be disabled" test "$rc" = 1

run --json connect
check "connect" test "$rc" = 0
check "connect lands on the server that answers" test "$(jget "$out" 'o["serverName"]')" = Home
check "every check passes" test "$(jget "$out" 'sorted(o["checks"].items())')" = \
  "[('connectivity', 'ok'), ('dnsCertificate', 'ok'), ('dnsHealth', 'healthy')]"
check "no warnings" test "$(jget "$out" 'o["warnings"]')" = "[]"

run --json status
check "status says connected" test "$(jget "$out" 'o["status"]')" = connected
check "status names the server" test "$(jget "$out" 'o["server"]["name"]')" = Home
check "status counts the elapsed time" test "$(jget "$out" 'o["elapsedSeconds"] >= 0')" = True
check "status carries the checks" test "$(jget "$out" 'o["checks"]["connectivity"]')" = ok
check "the route to the service leads into the tunnel" bash -c "ip netns exec $c ip route get 10.202.0.10 | grep -q vela0"
check "HTTP through the tunnel" test \
  "$(ip netns exec "$c" curl -sS --max-time 10 http://10.202.0.10:8080/)" = ok
check "a name through the tunnel's DNS" test "$(ip netns exec "$c" python3 -c '
import socket, struct
q = struct.pack(">HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x03svc\x04test\x00" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(q, ("10.99.0.53", 53)); print(socket.inet_ntoa(s.recv(512)[-4:]))')" = 10.202.0.10

run kill-switch on
check "kill switch on while connected" test "$rc" = 0
run --json status
check "the daemon reports the kill switch" test "$(jget "$out" 'o["killSwitch"]')" = True
run kill-switch off

# A server that does not answer: the daemon starts the core all the same, and the checks say so.
run --json connect "Far away"
check "connect to a dead server still connects" test "$rc" = 0
check "and the connectivity check fails" test "$(jget "$out" 'o["checks"]["connectivity"]')" = failed
check "with its warning" grep -q 'no traffic appears to be passing' <<<"$(jget "$out" 'o["warnings"]')"

run --json disconnect
check "disconnect" test "$rc" = 0
run --json status
check "status says disconnected" test "$(jget "$out" 'o["status"]')" = disconnected
check "the tunnel's route is gone" bash -c "! ip netns exec $c ip route get 10.202.0.10 | grep -q vela0"

kill -TERM "$daemon_pid"; wait "$daemon_pid" || true; daemon_pid=
run status
check "status without a daemon fails" test "$rc" = 1
check "with the daemon-unreachable message" grep -q "VPN daemon not reachable at $work/daemon.sock" "$work/last.err"

echo "$failures failed"
[ "$failures" = 0 ]
