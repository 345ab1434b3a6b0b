# Sourced by the demo and the command-line client's test: everything the keelhaven command line
# meets on a desktop.
#   desktop_world_up CLIENT ROUTER REMOTE WORK KEELHAVEN DAEMON TEST_SERVER
# does it all: three_hosts_up with the desktop's firewall, the remote's HTTP and UDP services
# (pid in $services), vless_road_up with the server on 10.203.0.2, the daemon (daemon_up, socket
# WORK/daemon.sock) and cli_road_up. Its parts:
#   cli_road_up CLIENT REMOTE WORK KEELHAVEN DAEMON_SOCKET
# writes the subscription WORK/www-sub/demo with three share links ("Far away": a server nobody
# answers for, "Wrong key": the right server with another REALITY key, "Home": the VLESS server),
# serves it over HTTPS from REMOTE at $cli_subscription_url (the certificate from the test CA of
# vless_road_up), and prepares the desktop's files under WORK/desktop: the CA among the trusted
# roots, a resolver configuration that names a name server the tunnel must catch, the client's
# settings (probes and geolocation aimed at the remote services) and its config home.
#   kh ARGS...
# runs keelhaven in CLIENT with those files in place (a mount namespace of its own binds them
# over /etc/ssl/certs and /etc/resolv.conf), talking to the daemon at DAEMON_SOCKET.
# cli_road_pids lists what it started.
#   daemon_up CLIENT DAEMON SOCKET DATDIR LOG
# starts keelhaven_daemon in CLIENT with a /run of its own (the host's /run/keelhaven stays as it
# is), its standard error in LOG; sets daemon_pid and fails when the socket does not appear.
daemon_up() {
  local c=$1 daemon=$2 socket=$3 datdir=$4 log=$5
  ip netns exec "$c" unshare -m sh -c \
    'mount --make-rprivate / && mount -t tmpfs tmpfs /run && exec "$0" -socket "$1" -datDir "$2"' \
    "$daemon" "$socket" "$datdir" >"$log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 100); do
    [ -S "$socket" ] && return 0
    sleep 0.1
  done
  echo "keelhaven_daemon did not start:" >&2
  cat "$log" >&2
  return 1
}

cli_road_up() {
  local c=$1 r=$2 work=$3
  cli_client_ns=$c
  cli_bin=$4
  cli_socket=$5
  cli_desktop=$work/desktop
  cli_road_pids=()
  mkdir -p "$work/www-sub" "$cli_desktop/certs" "$cli_desktop/config"
  chmod 700 "$cli_desktop/config"

  local other_key
  other_key=$(openssl genpkey -algorithm X25519 2>/dev/null | openssl pkey -pubout -outform DER |
    tail -c 32 | basenc --base64url | tr -d '=\n')
  {
    echo "${vless_link/@10.203.0.2:/@10.203.0.99:}#Far%20away"
    echo "$(printf '%s' "$vless_link" | sed "s/pbk=[^&]*/pbk=$other_key/")#Wrong%20key"
    echo "$vless_link#Home"
  } >"$work/www-sub/demo"

  cp "$work/ca.pem" "$cli_desktop/certs/keelhaven-test-ca.pem"
  openssl rehash "$cli_desktop/certs" 2>/dev/null || c_rehash "$cli_desktop/certs" >/dev/null
  echo "nameserver 10.99.0.53" >"$cli_desktop/resolv.conf"
  cat >"$cli_desktop/env" <<ENV
LATENCY_PROBE_URL=http://10.202.0.10:8080/
CONNECTIVITY_PROBE_URL=https://10.202.0.10:8443/
DNS_PROBE_DOMAIN=svc.test
GEOLOCATION_URL=http://10.202.0.10:8080/geo
ENV

  ip netns exec "$r" python3 scripts/subscription_server.py 10.202.0.10 9444 "$work/site.pem" \
    "$work/site.key" "$work/www-sub" >"$work/subscription.out" 2>"$work/subscription.log" &
  cli_road_pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/subscription.out" 2>/dev/null && break; sleep 0.05; done
  cli_subscription_url=https://10.202.0.10:9444/sub/demo
}

kh() {
  ip netns exec "$cli_client_ns" unshare -m sh -c \
    'mount --make-rprivate / && mount --bind "$0/certs" /etc/ssl/certs &&
     mount --bind "$0/resolv.conf" /etc/resolv.conf && exec "$@"' \
    "$cli_desktop" env XDG_CONFIG_HOME="$cli_desktop/config" KEELHAVEN_ENV_FILE="$cli_desktop/env" \
    KEELHAVEN_SOCKET="$cli_socket" "$cli_bin" "$@"
}

desktop_world_up() {
  local c=$1 router=$2 r=$3 work=$4 keelhaven=$5 daemon=$6 test_server=$7
  source scripts/three-hosts.sh
  source scripts/vless-road.sh
  three_hosts_up "$c" "$router" "$r"
  firewall_deny_inbound "$c"
  ip netns exec "$r" python3 daemon/testdata/remote_services.py >"$work/services.log" 2>&1 &
  services=$!
  for _ in $(seq 100); do grep -q ready "$work/services.log" 2>/dev/null && break; sleep 0.05; done
  vless_road_up "$r" "$work" "$test_server" 10.203.0.2 || return 1
  daemon_up "$c" "$daemon" "$work/daemon.sock" "$work" "$work/daemon.log" || return 1
  cli_road_up "$c" "$r" "$work" "$keelhaven" "$work/daemon.sock"
}
