# Sourced by the command-line client's demo and test: three_hosts_up CLIENT ROUTER REMOTE [METRIC]
# creates three network namespaces shaped like a desktop, its router and the network beyond (the
# same shape as the daemon's tunnel tests):
#   client: c0 10.201.0.1/24 and nothing else (no IPv6, as many desktops have); its default route
#           via the router with metric METRIC (600 by default, as a Wi-Fi uplink has);
#   router: r0 10.201.0.2/24 towards the client, r1 10.203.0.1/24 towards the remote; forwards,
#           and owns none of the addresses the client talks to;
#   remote: s0 10.203.0.2/24 (where a proxy server listens), default route via the router;
#           service addresses 10.202.0.10 and 10.202.0.11 on its loopback.
three_hosts_up() {
  local c=$1 router=$2 r=$3 metric=${4:-600}
  ip netns add "$c"
  ip netns add "$router"
  ip netns add "$r"
  for ns in "$c" "$router" "$r"; do ip -n "$ns" link set lo up; done
  ip -n "$c" link add c0 type veth peer name r0 netns "$router"
  ip -n "$router" link add r1 type veth peer name s0 netns "$r"
  ip -n "$c" link set c0 up
  ip -n "$router" link set r0 up
  ip -n "$router" link set r1 up
  ip -n "$r" link set s0 up
  ip netns exec "$c" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$c" addr add 10.201.0.1/24 dev c0
  ip -n "$router" addr add 10.201.0.2/24 dev r0
  ip -n "$router" addr add 10.203.0.1/24 dev r1
  ip -n "$r" addr add 10.203.0.2/24 dev s0
  ip -n "$r" addr add 10.202.0.10/32 dev lo
  ip -n "$r" addr add 10.202.0.11/32 dev lo
  ip -n "$c" route add default via 10.201.0.2 metric "$metric"
  ip -n "$router" route add 10.202.0.0/24 via 10.203.0.2
  ip -n "$r" route add default via 10.203.0.1
  ip netns exec "$router" sysctl -q -w net.ipv4.ip_forward=1
}

# A host firewall in NS that drops new incoming connections, as desktop distributions ship:
# loopback and replies to what the host itself opened pass, everything else is dropped.
firewall_deny_inbound() {
  ip netns exec "$1" nft -f - <<'NFT'
table inet desktop {
  chain input {
    type filter hook input priority 0; policy drop;
    iif lo accept
    ct state established,related accept
  }
}
NFT
}
