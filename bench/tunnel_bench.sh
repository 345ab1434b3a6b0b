#!/usr/bin/env bash
# Throughput, connection rate and memory of the tunnel, each beside the raw path measured in the
# same run. Two namespaces joined by a veth pair (MTU 1500): the client runs keelhaven_daemon and
# connects with DOCUMENT (default: the TUN inbound and the direct outbound), then again with the
# client's typical document to the project's VLESS server (Vision over REALITY); the remote runs
# iperf3, the small HTTP/UDP services of the tunnel tests and keelhaven_test_server.
#
#   bash bench/tunnel_bench.sh [--quick] [--document FILE] [--label NAME] [--no-vless] [--no-peers]
#
# With the Debian packages trojan, shadowsocks-libev, dante-server and proxychains4 installed it
# also measures the Trojan (over TLS), Shadowsocks (aes-256-gcm) and SOCKS roads, each beside the
# same server reached without the tunnel (trojan's forward mode, ss-tunnel, proxychains4 over
# dante), printed in the same run.
#
#   bash bench/tunnel_bench.sh ... [--cpus N]
#
# Prints, per case, the raw veth path, then for each road the tunnel's figure, its ratio to the
# raw path, the daemon's (the client's) CPU seconds per GB carried and the server's (the test
# server's, on the VLESS road). With the VLESS road up it also downloads a large file over HTTPS
# (TLS 1.3 inside the tunnel) on every road. Beside the project's roads, in the same run, two
# outside TLS pipes without a TUN device carry the same iperf3 cases: stunnel's TLS 1.3
# AES-128-GCM pipe and trojan's forward mode, each with its client's and server's CPU seconds per
# GB. --cpus N pins everything the run starts (daemon, servers, peers, iperf3) to the first N
# CPUs this shell may use, so every road competes for the same CPUs. Needs root and a release
# build of keelhaven_daemon and keelhaven_test_server (scripts/build.sh release). It reports;
# it asserts no figure.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=5
document=
label=direct
vless=1
peers=1
cpus=0
while (($#)); do
  case "$1" in
    --quick) seconds=2 ;;
    --document) document=$(cat "$2"); shift ;;
    --label) label=$2; shift ;;
    --no-vless) vless=0 ;;
    --no-peers) peers=0 ;;
    --cpus) cpus=$2; shift ;;
    *) echo "usage: $0 [--quick] [--document FILE] [--label NAME] [--no-vless] [--no-peers] [--cpus N]" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$document" ]; then
  document='{"log":{"loglevel":"error","access":"none"},
    "inbounds":[{"port":0,"protocol":"tun","settings":{"name":"vela0","MTU":1500}}],
    "outbounds":[{"protocol":"freedom","tag":"direct"}]}'
fi

daemon=${KH_DAEMON:-build/release/daemon/keelhaven_daemon}
server=${KH_TEST_SERVER:-build/release/tests/peers/vless_server/keelhaven_test_server}
if ((vless)) && [ ! -x "$server" ]; then
  echo "tunnel_bench: $server missing (scripts/build.sh release keelhaven_test_server); measuring without the VLESS road" >&2
  vless=0
fi
[ -x "$daemon" ] || { echo "tunnel_bench: $daemon missing: run scripts/build.sh release keelhaven_daemon" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "tunnel_bench: needs root" >&2; exit 1; }

if ((cpus > 0)); then
  # The first N CPUs of this shell's mask; every process started from here on inherits it.
  cpu_list=$(python3 -c 'import os, sys; m = sorted(os.sched_getaffinity(0)); n = int(sys.argv[1])
if n > len(m): sys.exit(f"tunnel_bench: --cpus {n}: only {len(m)} CPUs usable")
print(",".join(map(str, m[:n])))' "$cpus")
  taskset -p -c "$cpu_list" $$ >/dev/null
  echo "tunnel_bench: pinned to CPUs $cpu_list"
fi
tls_peers=$peers
if ((tls_peers)); then
  for tool in stunnel4 trojan openssl; do
    command -v "$tool" >/dev/null || { echo "tunnel_bench: $tool missing (scripts/install-deps.sh); no outside TLS pipes" >&2; tls_peers=0; }
  done
fi

c=khb-c-$$
r=khb-r-$$
work=$(mktemp -d /tmp/khbench-XXXXXX)
pids=()
vless_road_pids=()
cleanup() {
  for p in "${vless_road_pids[@]}"; do kill "$p" 2>/dev/null || true; done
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

# iperf3 from the client: prints "Gbit/s bytes". IPERF_AT ("host port", default the service
# address) and IPERF_WRAP (a command prefix such as proxychains4) change where it goes.
iperf() {
  local at=${IPERF_AT:-10.202.0.10 5201}
  # shellcheck disable=SC2086
  in_c ${IPERF_WRAP:-} iperf3 -c "${at% *}" -p "${at#* }" -t "$seconds" -J "$@" >"$work/iperf.json"
  python3 - "$work/iperf.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["end"]["sum_received"]
print(f'{r["bits_per_second"] / 1e9:.2f} {int(r["bytes"])}')
PY
}

# One HTTPS download of WORK/www/huge from the client: prints "Gbit/s bytes".
https_down() {
  in_c curl -sS --tlsv1.3 --cacert "$work/ca.pem" -o /dev/null -w '%{speed_download} %{size_download}\n' \
    https://10.202.0.10:8443/huge | python3 -c 'import sys; v, n = sys.stdin.read().split(); print(f"{float(v) * 8 / 1e9:.2f} {int(float(n))}")'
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

cpu_ticks() { if [ -n "$1" ]; then awk '{print $14 + $15}' "/proc/$1/stat"; else echo 0; fi; }
# CPU seconds per GB from ticks before and after and the bytes carried; "-" without a process.
per_gb() {
  [ -n "$1" ] || { echo -; return; }
  python3 -c 'import sys; b, a, hz, n = map(int, sys.argv[1:]); gb = n / 1e9; print(f"{(a - b) / hz / gb if gb else 0:.3f}")' "$2" "$3" "$hz" "$4"
}
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

declare -A raw
cases=("1 stream up::" "1 stream down::-R" "4 streams up::-P 4" "4 streams down::-P 4 -R")
echo "tunnel_bench: raw veth path"
for cs in "${cases[@]}"; do
  name=${cs%%::*}
  raw[$name]=$(iperf ${cs##*::} | cut -d' ' -f1)
done
raw_rate=$(conn_rate)

if ((vless)); then
  source scripts/vless-road.sh
  if ! vless_road_up "$r" "$work" "$server"; then
    echo "tunnel_bench: the VLESS road is left out" >&2
    vless=0
  fi
fi
# A download over HTTPS (TLS 1.3 inside the tunnel) from the VLESS road's nginx: the traffic that
# Vision takes out of the outer layer once the inner handshake is over.
https=$vless
if ((https)); then
  truncate -s "$((seconds * 256))M" "$work/www/huge"
  https_down >/dev/null  # warms the file cache and nginx
  raw_https=$(https_down | cut -d" " -f1)
fi

hz=$(getconf CLK_TCK)
declare -A gbps cpu scpu rate
roads=()
spid=  # the road's server process (the test server on the VLESS road), for its CPU per GB

# One road: the daemon in the client namespace (with a private /run), connected with DOCUMENT;
# the four iperf3 cases and the connection rate. A road this build cannot connect is left out.
measure_road() {
  local name=$1 doc=$2 sock=$work/daemon-$1.sock
  ip netns exec "$c" unshare -m sh -c \
    'mount --make-rprivate / && mount -t tmpfs tmpfs /run && exec "$0" -socket "$1" -datDir "$2"' \
    "$daemon" "$sock" "$work" >"$work/daemon-$name.out" 2>"$work/daemon-$name.log" &
  dpid=$!
  pids+=("$dpid")
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
  local answer
  answer=$(python3 - "$sock" "$doc" <<'PY'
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
    *)
      echo "tunnel_bench: road $name: connect failed, left out: $answer" >&2
      stop_daemon
      return 1
      ;;
  esac
  in_c ip route get 10.202.0.10 | grep -q 'dev vela0' || { echo "tunnel_bench: traffic does not enter the tunnel" >&2; exit 1; }
  for cs in "${cases[@]}"; do
    measure_case "$name" "${cs%%::*}" iperf ${cs##*::}
  done
  if ((https)); then
    measure_case "$name" https https_down
  fi
  rate[$name]=$(conn_rate)
  roads+=("$name")
}

# One case of road NAME: runs the command (prints "Gbit/s bytes") and records the figure and the
# CPU seconds per GB of the client process (dpid) and of the server process (spid).
measure_case() {
  local name=$1 case_name=$2 before after sbefore safter g bytes
  shift 2
  before=$(cpu_ticks "$dpid")
  sbefore=$(cpu_ticks "$spid")
  read -r g bytes < <("$@")
  after=$(cpu_ticks "$dpid")
  safter=$(cpu_ticks "$spid")
  gbps[$name,$case_name]=$g
  cpu[$name,$case_name]=$(per_gb "$dpid" "$before" "$after" "$bytes")
  scpu[$name,$case_name]=$(per_gb "$spid" "$sbefore" "$safter" "$bytes")
}

# An outside TLS pipe without TUN: its server in the remote namespace in front of iperf3, its
# client in the client namespace listening on 127.0.0.1:5301; the four iperf3 cases through it.
# Both start under ip netns exec itself (it execs), so that $! is the process to measure and stop.
measure_peer() {
  local name=$1 ready=0
  case "$name" in
    stunnel-tls13)
      cat >"$work/stunnel-server.conf" <<CONF
foreground = yes
pid =
debug = 3
[iperf]
accept = 10.202.0.10:8444
connect = 10.202.0.10:5201
cert = $work/pipe.pem
key = $work/pipe.key
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
CONF
      cat >"$work/stunnel-client.conf" <<CONF
foreground = yes
pid =
debug = 3
[iperf]
client = yes
accept = 127.0.0.1:5301
connect = 10.202.0.10:8444
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
CONF
      ip netns exec "$r" stunnel4 "$work/stunnel-server.conf" >"$work/$name-server.log" 2>&1 &
      spid=$!
      ip netns exec "$c" stunnel4 "$work/stunnel-client.conf" >"$work/$name-client.log" 2>&1 &
      dpid=$!
      ;;
    trojan)
      cat >"$work/trojan-pipe-server.json" <<JSON
{"run_type": "server", "local_addr": "10.202.0.10", "local_port": 8445, "remote_addr": "10.202.0.10",
 "remote_port": 8080, "password": ["tunnel-bench"], "log_level": 5,
 "ssl": {"cert": "$work/pipe.pem", "key": "$work/pipe.key"}}
JSON
      cat >"$work/trojan-pipe-client.json" <<JSON
{"run_type": "forward", "local_addr": "127.0.0.1", "local_port": 5301, "remote_addr": "10.202.0.10",
 "remote_port": 8445, "target_addr": "10.202.0.10", "target_port": 5201, "password": ["tunnel-bench"],
 "log_level": 5, "ssl": {"verify": false, "verify_hostname": false, "sni": "peer.test"}}
JSON
      ip netns exec "$r" trojan -c "$work/trojan-pipe-server.json" >"$work/$name-server.log" 2>&1 &
      spid=$!
      ip netns exec "$c" trojan -c "$work/trojan-pipe-client.json" >"$work/$name-client.log" 2>&1 &
      dpid=$!
      ;;
  esac
  pids+=("$spid" "$dpid")
  for _ in $(seq 100); do
    if in_c python3 -c 'import socket; socket.create_connection(("127.0.0.1", 5301), timeout=1).close()' 2>/dev/null; then
      ready=1
      break
    fi
    sleep 0.1
  done
  if ((ready)); then
    for cs in "${cases[@]}"; do
      IPERF_AT="127.0.0.1 5301" measure_case "$name" "${cs%%::*}" iperf ${cs##*::}
    done
    roads+=("$name")
  else
    echo "tunnel_bench: peer $name did not start, left out:" >&2
    cat "$work/$name-client.log" "$work/$name-server.log" >&2
  fi
  kill "$spid" "$dpid" 2>/dev/null || true
  wait "$spid" "$dpid" 2>/dev/null || true
  spid=
}

stop_daemon() {
  kill -TERM "$dpid" 2>/dev/null || true
  wait "$dpid" 2>/dev/null || true
}

measure_road "$label" "$document" || true
# Memory: the daemon's resident size before and with 1,000 idle TCP flows through the tunnel.
idle_before=
if [ "${#roads[@]}" -gt 0 ]; then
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
  wait "$holder" 2>/dev/null || true
fi
stop_daemon
if ((vless)); then
  spid=$vless_road_server_pid
  measure_road vless-reality-vision "$vless_document" || true
  stop_daemon
  spid=
  # VLESS over the HTTP transports, TLS to nginx as the front (the daemon trusts the road's CA).
  export SSL_CERT_FILE=$work/ca.pem
  measure_road vless-ws-tls "$vless_ws_document" || true
  stop_daemon
  measure_road vless-httpupgrade "$vless_httpupgrade_document" || true
  stop_daemon
  unset SSL_CERT_FILE
fi

# The proxy servers from their Debian packages in the remote namespace, each measured through the
# tunnel (a road of the table above) and, right after, without it: the client's own forwarder of
# the same server (trojan's forward mode, ss-tunnel) or proxychains4 over the SOCKS server.
declare -A direct
peer_roads=()
if ((peers)); then
  for tool in trojan ss-server ss-tunnel danted proxychains4; do
    command -v "$tool" >/dev/null || { echo "tunnel_bench: $tool missing (scripts/install-deps.sh); the proxy servers are left out" >&2; peers=0; break; }
  done
fi
if ((peers)); then
  (cd "$work" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=trojan.bench.test \
    -addext subjectAltName=DNS:trojan.bench.test,IP:10.202.0.10 -keyout peer.key -out peer.pem 2>/dev/null)
  cat >"$work/trojan-server.json" <<EOF
{"run_type": "server", "local_addr": "10.202.0.10", "local_port": 4443, "remote_addr": "127.0.0.1", "remote_port": 9,
 "password": ["bench"], "log_level": 3, "ssl": {"cert": "$work/peer.pem", "key": "$work/peer.key", "alpn": ["http/1.1"]}}
EOF
  cat >"$work/trojan-forward.json" <<EOF
{"run_type": "forward", "local_addr": "127.0.0.1", "local_port": 15201, "remote_addr": "10.202.0.10", "remote_port": 4443,
 "target_addr": "10.202.0.10", "target_port": 5201, "password": ["bench"], "log_level": 3,
 "ssl": {"verify": true, "verify_hostname": true, "cert": "$work/peer.pem", "sni": "trojan.bench.test", "alpn": ["http/1.1"]}}
EOF
  cat >"$work/danted.conf" <<EOF
logoutput: $work/danted.log
internal: 10.202.0.10 port = 1080
external: 10.202.0.10
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }
EOF
  printf 'strict_chain\nquiet_mode\n[ProxyList]\nsocks5 10.202.0.10 1080\n' >"$work/proxychains.conf"
  ip netns exec "$r" trojan -c "$work/trojan-server.json" >"$work/trojan-server.log" 2>&1 &
  pids+=($!)
  ip netns exec "$r" ss-server -s 10.202.0.10 -p 8388 -k bench -m aes-256-gcm >"$work/ss-server.log" 2>&1 &
  pids+=($!)
  ip netns exec "$r" danted -f "$work/danted.conf" -p "$work/danted.pid" >"$work/danted.out" 2>&1 &
  pids+=($!)
  sleep 1

  # The same server without the tunnel: the four iperf3 cases to AT (through WRAP).
  measure_direct() {
    local name=$1 at=$2 wrap=$3 cs
    for cs in "${cases[@]}"; do
      direct[$name,${cs%%::*}]=$(IPERF_AT=$at IPERF_WRAP=$wrap iperf ${cs##*::} | cut -d' ' -f1)
    done
  }
  tun='"inbounds":[{"port":0,"protocol":"tun","settings":{"name":"vela0","MTU":1500}}]'
  trojan_doc='{"log":{"loglevel":"error","access":"none"},'$tun',
    "outbounds":[{"protocol":"trojan","settings":{"address":"10.202.0.10","port":4443,"password":"bench"},
      "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"trojan.bench.test","fingerprint":"chrome"}}}]}'
  ss_doc='{"log":{"loglevel":"error","access":"none"},'$tun',
    "outbounds":[{"protocol":"shadowsocks","settings":{"address":"10.202.0.10","port":8388,"method":"aes-256-gcm","password":"bench"}}]}'
  socks_doc='{"log":{"loglevel":"error","access":"none"},'$tun',
    "outbounds":[{"protocol":"socks","settings":{"address":"10.202.0.10","port":1080}}]}'
  if SSL_CERT_FILE=$work/peer.pem measure_road trojan "$trojan_doc"; then
    stop_daemon
    in_c trojan -c "$work/trojan-forward.json" >"$work/trojan-forward.log" 2>&1 &
    fpid=$!
    sleep 0.5
    measure_direct trojan "127.0.0.1 15201" ""
    kill "$fpid" 2>/dev/null || true
    wait "$fpid" 2>/dev/null || true
    peer_roads+=(trojan)
  fi
  if measure_road shadowsocks "$ss_doc"; then
    stop_daemon
    in_c ss-tunnel -s 10.202.0.10 -p 8388 -b 127.0.0.1 -l 25201 -L 10.202.0.10:5201 -k bench -m aes-256-gcm \
      >"$work/ss-tunnel.log" 2>&1 &
    fpid=$!
    sleep 0.5
    measure_direct shadowsocks "127.0.0.1 25201" ""
    kill "$fpid" 2>/dev/null || true
    wait "$fpid" 2>/dev/null || true
    peer_roads+=(shadowsocks)
  fi
  if measure_road socks "$socks_doc"; then
    stop_daemon
    measure_direct socks "10.202.0.10 5201" "proxychains4 -q -f $work/proxychains.conf"
    peer_roads+=(socks)
  fi
fi

if ((tls_peers)); then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=peer.test \
    -keyout "$work/pipe.key" -out "$work/pipe.pem" 2>/dev/null
  measure_peer stunnel-tls13
  measure_peer trojan
fi

printf '\ntunnel_bench (MTU 1500, %ss per case, CPUs %s; ratio = road / raw veth; s/GB = CPU seconds per GB of the client (daemon or peer client), srv = of the server (test server or peer server))\n' \
  "$seconds" "${cpu_list:-all}"
printf '%-16s %10s' case "raw Gbit/s"
for road in "${roads[@]}"; do printf ' | %-22s %6s %6s %6s' "$road Gbit/s" ratio s/GB srv; done
printf '\n'
for cs in "${cases[@]}"; do
  name=${cs%%::*}
  printf '%-16s %10.2f' "$name" "${raw[$name]}"
  for road in "${roads[@]}"; do
    printf ' | %-22.2f %6.2f %6s %6s' "${gbps[$road,$name]}" \
      "$(python3 -c 'import sys; print(float(sys.argv[1]) / float(sys.argv[2]))' "${gbps[$road,$name]}" "${raw[$name]}")" \
      "${cpu[$road,$name]}" "${scpu[$road,$name]}"
  done
  printf '\n'
done
if ((https)); then
  printf '%-16s %10.2f' "HTTPS down" "$raw_https"
  for road in "${roads[@]}"; do
    if [ -z "${gbps[$road,https]:-}" ]; then printf ' | %-22s %6s %6s %6s' - - - -; continue; fi
    printf ' | %-22.2f %6.2f %6s %6s' "${gbps[$road,https]}" \
      "$(python3 -c 'import sys; print(float(sys.argv[1]) / float(sys.argv[2]))' "${gbps[$road,https]}" "$raw_https")" \
      "${cpu[$road,https]}" "${scpu[$road,https]}"
  done
  printf '\n'
fi
printf '%-16s %10.0f' "conn/s (HTTP)" "$raw_rate"
for road in "${roads[@]}"; do
  if [ -z "${rate[$road]:-}" ]; then printf ' | %-22s %6s %6s %6s' - - "" ""; continue; fi
  printf ' | %-22.0f %6.2f %6s %6s' "${rate[$road]}" "$(python3 -c 'import sys; print(float(sys.argv[1]) / float(sys.argv[2]))' "${rate[$road]}" "$raw_rate")" "" ""
done
printf '\n'
if [ -n "$idle_before" ]; then
  printf '%-16s KiB RSS of the daemon (%s): %s before, %s with the flows (%s KiB per flow)\n' "1000 idle flows" "$label" \
    "$idle_before" "$idle_after" "$(((idle_after - idle_before) / 1000))"
fi
if [ "${#peer_roads[@]}" -gt 0 ]; then
  printf '\ntunnel_bench: each proxy server through the tunnel and without it (Gbit/s; ratio = tunnel / without)\n'
  printf '%-16s' case
  for road in "${peer_roads[@]}"; do printf ' | %-12s %8s %6s' "$road" without ratio; done
  printf '\n'
  for cs in "${cases[@]}"; do
    name=${cs%%::*}
    printf '%-16s' "$name"
    for road in "${peer_roads[@]}"; do
      printf ' | %-12.2f %8.2f %6.2f' "${gbps[$road,$name]}" "${direct[$road,$name]}" \
        "$(python3 -c 'import sys; b = float(sys.argv[2]); print(float(sys.argv[1]) / b if b else 0)' "${gbps[$road,$name]}" "${direct[$road,$name]}")"
    done
    printf '\n'
  done
fi
