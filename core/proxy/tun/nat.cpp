/*
 * Holds the translations in two views: an array indexed by port that owns the entries, and a map
 * from the host's 4-tuple to its port. Outbound searches by tuple and is where entries are
 * created; Inbound and Original search by port and then compare addresses. An entry whose time is
 * up still answers until a sweep or the search for a port removes it. The private helpers expect
 * their caller to hold the mutex.
 */
#include "core/proxy/tun/nat.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/proxy/tun/packet.h"

namespace kh::tun {

net::Address Endpoint::Address() const {
  if (version == 4) return net::Address::IPv4({addr[0], addr[1], addr[2], addr[3]});
  return net::Address::IPv6(addr);
}

// Address bytes that are not filled stay zero, which matters because equality and the hash cover
// all 16.
Endpoint MakeEndpoint(uint8_t version, std::span<const uint8_t> addr, uint16_t port) {
  Endpoint e;
  e.version = version;
  std::memcpy(e.addr.data(), addr.data(), std::min<size_t>(addr.size(), 16));
  e.port = port;
  return e;
}

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const Endpoint& e) {
    for (uint8_t b : e.addr) h = (h ^ b) * 1099511628211ull;
    h = (h ^ e.port) * 1099511628211ull;
    h = (h ^ e.version) * 1099511628211ull;
  };
  mix(k.src);
  mix(k.dst);
  return static_cast<size_t>(h);
}

NatTable::NatTable(std::vector<uint16_t> reserved, Timeouts t)
    : timeouts_(t), reserved_(65536, false), byPort_(65536) {
  // Reservations are flags, so a port listed twice lowers the capacity once; with port 0 taken
  // too, one listener port leaves 65534.
  reserved_[0] = true;
  for (uint16_t p : reserved) reserved_[p] = true;
  capacity_ = static_cast<size_t>(std::count(reserved_.begin(), reserved_.end(), false));
}

// The order of the tests decides: by default a reset connection goes after 2 idle seconds even if
// it was established, while an established one with a FIN from one side only keeps the long limit.
bool NatTable::Expired(const Entry& e, Clock::time_point now) const {
  auto idle = now - e.last;
  if (e.reset) return idle >= timeouts_.reset;
  if (e.finHost && e.finListener) return idle >= timeouts_.finished;
  if (!e.established) return idle >= timeouts_.syn;
  return idle >= timeouts_.established;
}

void NatTable::Track(Entry& e, uint8_t flags, bool fromHost, Clock::time_point now) {
  e.last = now;
  if (flags & kTcpRst) e.reset = true;
  if (flags & kTcpFin) (fromHost ? e.finHost : e.finListener) = true;
  if (!fromHost && (flags & kTcpSyn) && (flags & kTcpAck)) e.established = true;
}

void NatTable::Free(uint16_t port) {
  Entry& e = byPort_[port];
  if (!e.used) return;
  // The map goes first: clearing the entry also clears the key needed to find it there.
  byKey_.erase(e.key);
  e = Entry{};
}

std::optional<uint16_t> NatTable::Outbound(const FlowKey& key, uint8_t flags, Clock::time_point now) {
  std::lock_guard lock(mu_);
  bool opening = (flags & kTcpSyn) && !(flags & kTcpAck) && !(flags & kTcpRst);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    Entry& e = byPort_[it->second];
    // A new connection on a 4-tuple whose previous one is over starts afresh.
    if (opening && (e.reset || (e.finHost && e.finListener))) {
      // The iterator is dead after this; the search below picks another port.
      Free(it->second);
    } else {
      Track(e, flags, true, now);
      return it->second;
    }
  }
  if (!opening) return std::nullopt;
  if (byKey_.size() >= capacity_) {
    SweepLocked(now);
    if (byKey_.size() >= capacity_) return std::nullopt;
  }
  // Round robin over the free ports, so that a port is reused as late as possible.
  for (size_t i = 0; i < 65536; ++i) {
    // The 16-bit counter wraps from 65535 to 0, so 65536 steps try every port once.
    uint16_t p = next_++;
    if (reserved_[p]) continue;
    Entry& e = byPort_[p];
    if (e.used) {
      if (!Expired(e, now)) continue;
      Free(p);
    }
    e.used = true;
    e.key = key;
    e.last = now;
    byKey_.emplace(key, p);
    return p;
  }
  return std::nullopt;
}

std::optional<FlowKey> NatTable::Inbound(const Endpoint& listener, const Endpoint& peer, uint8_t flags,
                                         Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& e = byPort_[peer.port];
  if (!e.used || e.key.src.version != peer.version || e.key.dst.addr != peer.addr || e.key.src.addr != listener.addr)
    return std::nullopt;
  Track(e, flags, false, now);
  return e.key;
}

// Matches like Inbound, but leaves the entry's idle time and state alone.
std::optional<FlowKey> NatTable::Original(const Endpoint& local, const Endpoint& remote) {
  std::lock_guard lock(mu_);
  const Entry& e = byPort_[remote.port];
  if (!e.used || e.key.src.version != remote.version || e.key.dst.addr != remote.addr || e.key.src.addr != local.addr)
    return std::nullopt;
  return e.key;
}

void NatTable::Sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  SweepLocked(now);
}

void NatTable::SweepLocked(Clock::time_point now) {
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    uint16_t p = it->second;
    // Step on before Free erases the element under the iterator.
    ++it;
    if (Expired(byPort_[p], now)) Free(p);
  }
}

size_t NatTable::Size() {
  std::lock_guard lock(mu_);
  return byKey_.size();
}

}  // namespace kh::tun
