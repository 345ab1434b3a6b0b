# Sourced by the demo and the tunnel benchmark: two_hosts_up CLIENT REMOTE creates two network
# namespaces joined by a veth pair, shaped like a desktop and the network beyond it (the
# daemon's tunnel tests put a forwarding router between the two, so that no server is on the
# client's own link):
#   client: c0 10.201.0.1/24, fd00:201::1/64; default routes via the remote with metric 100, as a
#           DHCP-configured uplink has (the daemon's rules win over a default route of any metric);
#   remote: r0 10.201.0.2/24, fd00:201::2/64; service addresses 10.202.0.10 and fd00:202::10 on
#           its loopback, reachable from the client only through the uplink.
two_hosts_up() {
  local c=$1 r=$2
  ip netns add "$c"
  ip netns add "$r"
  ip -n "$c" link set lo up
  ip -n "$r" link set lo up
  ip -n "$c" link add c0 type veth peer name r0 netns "$r"
  ip -n "$c" link set c0 up
  ip -n "$r" link set r0 up
  ip -n "$c" addr add 10.201.0.1/24 dev c0
  ip -n "$c" -6 addr add fd00:201::1/64 dev c0 nodad
  ip -n "$r" addr add 10.201.0.2/24 dev r0
  ip -n "$r" -6 addr add fd00:201::2/64 dev r0 nodad
  ip -n "$r" addr add 10.202.0.10/32 dev lo
  ip -n "$r" -6 addr add fd00:202::10/128 dev lo nodad
  ip -n "$c" route add default via 10.201.0.2 metric 100
  ip -n "$c" -6 route add default via fd00:201::2 metric 100
}
