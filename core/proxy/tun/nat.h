// The translation table of the TCP loop. Every TCP connection the host opens into the device is
// given a port P of its own; the segments of the host's connection S:s -> D:d are rewritten to
// D:P -> S:L (L: the listener's port) and written back into the device, so that the host's own
// TCP delivers them to the core's listener; the listener's segments S:L -> D:P are rewritten back
// to D:d -> S:s. The listener learns the original destination from P.
//
// Swapping the two addresses leaves the pseudo-header sum and the IPv4 header checksum unchanged;
// only the ports move the checksums. The table is shared by the packet loop and the accepting
// tasks and guarded by a mutex held only for lookups and updates.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/common/net/address.h"

namespace kh::tun {

// One side's address (4 or 16 bytes used) and port.
struct Endpoint {
  uint8_t version = 4;
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  std::span<const uint8_t> Addr() const { return {addr.data(), version == 4 ? 4u : 16u}; }
  net::Address Address() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
Endpoint MakeEndpoint(uint8_t version, std::span<const uint8_t> addr, uint16_t port);

struct FlowKey {
  Endpoint src, dst;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const;
};

// Idle limits of a translation: a connection attempt that never completes, one that was reset,
// one whose both directions were finished, and an established one.
struct NatTimeouts {
  std::chrono::seconds syn{75};
  std::chrono::seconds reset{2};
  std::chrono::seconds finished{60};
  std::chrono::seconds established{7440};
};

class NatTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Timeouts = NatTimeouts;
  // `reserved`: ports never handed out (the listeners' own).
  explicit NatTable(std::vector<uint16_t> reserved, Timeouts t = {});

  // The port of the host's connection `key`. A SYN (without ACK) opens a translation when none
  // exists; nullopt when there is none and the segment cannot open one, or the table is full.
  std::optional<uint16_t> Outbound(const FlowKey& key, uint8_t tcpFlags, Clock::time_point now);
  // The host's connection behind port P, for a segment the listener sent from `listener` (S:L)
  // to `peer` (D:P); nullopt when P is not in use by that pair.
  std::optional<FlowKey> Inbound(const Endpoint& listener, const Endpoint& peer, uint8_t tcpFlags,
                                 Clock::time_point now);
  // The host's connection behind an accepted socket whose remote end is D:P and local end S:L.
  std::optional<FlowKey> Original(const Endpoint& local, const Endpoint& remote);
  // Frees the translations whose time is up.
  void Sweep(Clock::time_point now);
  size_t Size();

 private:
  struct Entry {
    FlowKey key;
    Clock::time_point last;
    bool used = false;
    bool established = false;
    bool finHost = false, finListener = false, reset = false;
  };
  bool Expired(const Entry& e, Clock::time_point now) const;
  void Track(Entry& e, uint8_t flags, bool fromHost, Clock::time_point now);
  void Free(uint16_t port);
  void SweepLocked(Clock::time_point now);

  std::mutex mu_;
  Timeouts timeouts_;
  std::vector<bool> reserved_;
  std::vector<Entry> byPort_;  // index: port
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> byKey_;
  uint16_t next_ = 1;
  size_t capacity_;
};

}  // namespace kh::tun
