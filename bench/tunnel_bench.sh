#!/usr/bin/env bash
# Throughput, connection rate and memory of the tunnel, each beside the raw path measured in the
# same run. Two namespaces joined by a veth pair (MTU 1500): the client runs keelhaven_daemon and
# connects with DOCUMENT (default: the TUN inbound and the direct outbound); the remote runs
# iperf3 and the small HTTP/UDP services of the tunnel tests.
#
#   bash bench/tunnel_bench.sh [--quick] [--document FILE] [--label NAME]
#
# Prints, per case, the raw veth path, the tunnel, their ratio and the daemon's CPU seconds per GB
# carried. Needs root and a release build of keelhaven_daemon (scripts/build.sh release).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=5
document=
label=direct
while (($#)); do
  case "$1" in
    --quick) seconds=2 ;;
    --document) document=$(cat "$2"); shift ;;
    --label) label=$2; shift ;;
    *) echo "usage: $0 [--quick] [--document FILE] [--label NAME]" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$document" ]; then
  document='{"log":{"loglevel":"error","access":"none"},
    "inbounds":[{"port":0,"protocol":"tun","settings":{"name":"vela0","MTU":1500}}],
    "outbounds":[{"protocol":"freedom","tag":"direct"}]}'
fi

daemon=${KH_DAEMON:-build/release/daemon/keelhaven_daemon}
[ -x "$daemon" ] || { echo "tunnel_bench: $daemon missing: run scripts/build.sh release keelhaven_daemon" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "tunnel_bench: needs root" >&2; exit 1; }

c=khb-c-$$
r=khb-r-$$
work=$(mktemp -d /tmp/khbench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/iperf3.pid" ] && kill "$(cat "$work/iperf3.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$c" 2>/dev/null || true
  ip netns del "$r" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/two-hosts.sh
two_hosts_up "$c" "$r"

ip netns exec "$r" iperf3 -s -B 10.202.0.10 -D -I "$work/iperf3.pid" --logfile "$work/iperf3.log"
ip netns exec "$r" python3 daemon/testdata/remote_services.py >"$work/services.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/services.log" 2>/dev/null && break; sleep 0.05; done

in_c() { ip netns exec "$c" "$@"; }

# iperf3 from the client: prints "Gbit/s bytes".
iperf() {
  in_c iperf3 -c 10.202.0.10 -t "$seconds" -J "$@" >"$work/iperf.json"
  python3 - "$work/iperf.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["end"]["sum_received"]
print(f'{r["bits_per_second"] / 1e9:.2f} {int(r["bytes"])}')
PY
}

# Short HTTP requests per second over new connections, 8 at a time, for the test duration.
conn_rate() {
  in_c python3 - "$seconds" <<'PY'
import socket, sys, threading, time
stop = time.time() + float(sys.argv[1])
count = [0] * 8
def worker(i):
    while time.time() < stop:
        s = socket.create_connection(("10.202.0.10", 8080), timeout=5)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        while s.recv(4096):
            pass
        s.close()
        count[i] += 1
ts = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
[t.start() for t in ts]
[t.join() for t in ts]
print(f"{sum(count) / float(sys.argv[1]):.0f}")
PY
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

declare -A raw
cases=("1 stream up::" "1 stream down::-R" "4 streams up::-P 4" "4 streams down::-P 4 -R")
echo "tunnel_bench: raw veth path"
for cs in "${cases[@]}"; do
  name=${cs%%::*}
  raw[$name]=$(iperf ${cs##*::} | cut -d' ' -f1)
done
raw_rate=$(conn_rate)

# The daemon in the client namespace, with a private /run.
sock=$work/daemon.sock
ip netns exec "$c" unshare -m sh -c \
  'mount --make-rprivate / && mount -t tmpfs tmpfs /run && exec "$0" -socket "$1" -datDir "$2"' \
  "$daemon" "$sock" "$work" 2>"$work/daemon.log" &
dpid=$!
pids+=("$dpid")
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
answer=$(python3 - "$sock" "$document" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(json.dumps({"cmd": "connect", "config": sys.argv[2]}).encode() + b"\n")
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.decode().strip())
PY
)
case "$answer" in
  *'"connected":true'*) ;;
  *) echo "tunnel_bench: connect failed: $answer" >&2; cat "$work/daemon.log" >&2; exit 1 ;;
esac
in_c ip route get 10.202.0.10 | grep -q 'dev vela0' || { echo "tunnel_bench: traffic does not enter the tunnel" >&2; exit 1; }

hz=$(getconf CLK_TCK)
printf '\ntunnel_bench (%s, MTU 1500, %ss per case)\n' "$label" "$seconds"
printf '%-16s %12s %12s %8s %14s\n' case "raw Gbit/s" "tunnel" ratio "daemon s/GB"
for cs in "${cases[@]}"; do
  name=${cs%%::*}
  before=$(cpu_ticks "$dpid")
  read -r gbps bytes < <(iperf ${cs##*::})
  after=$(cpu_ticks "$dpid")
  python3 - "$name" "${raw[$name]}" "$gbps" "$bytes" "$before" "$after" "$hz" <<'PY'
import sys
name, raw, tun, nbytes, b, a, hz = sys.argv[1:]
cpu = (int(a) - int(b)) / int(hz)
gb = int(nbytes) / 1e9
print(f"{name:<16} {float(raw):>12.2f} {float(tun):>12.2f} {float(tun) / float(raw):>8.2f} {cpu / gb if gb else 0:>14.3f}")
PY
done
tun_rate=$(conn_rate)
python3 -c "import sys; r, t = map(float, sys.argv[1:]); print(f'{\"conn/s (HTTP)\":<16} {r:>12.0f} {t:>12.0f} {t / r:>8.2f}')" "$raw_rate" "$tun_rate"

# Memory: the daemon's resident size before and with 1,000 idle TCP flows through the tunnel.
idle_before=$(rss_kib "$dpid")
in_c python3 - "$work/held" <<'PY' &
import socket, sys, time
conns = [socket.create_connection(("10.202.0.10", 8080), timeout=10) for _ in range(1000)]
open(sys.argv[1], "w").write("held")
time.sleep(30)
PY
holder=$!
pids+=("$holder")
for _ in $(seq 300); do [ -f "$work/held" ] && break; sleep 0.1; done
sleep 1
idle_after=$(rss_kib "$dpid")
kill "$holder" 2>/dev/null || true
printf '%-16s %12s %12s KiB RSS: %s before, %s with the flows (%s KiB per flow)\n' "1000 idle flows" "" "" \
  "$idle_before" "$idle_after" "$(((idle_after - idle_before) / 1000))"
