// The packet loop on the TUN device's descriptor.
//
// TCP: the host's own TCP terminates every connection. Segments from the host are rewritten by
// the translation table (nat.h) towards the core's listener on the host's own address and written
// back into the device; the listener's segments are rewritten back. Each accepted socket becomes
// one flow whose destination is the one the host addressed.
// UDP: datagrams are grouped into sessions by their source; each session is one flow whose
// packets carry their own destinations; replies are written into the device as UDP packets.
// ICMP: echo requests to any address are answered at once.
// Fragmented UDP and ICMP datagrams are reassembled; TCP fragments are dropped (the host's TCP
// sizes its segments to the device's MTU and never fragments them).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/common/buf/io.h"
#include "core/common/net/address.h"
#include "core/common/task/task.h"
#include "core/proxy/tun/nat.h"

namespace kh::tun {

// One TCP connection or UDP session, as the stack hands it to the inbound.
struct Flow {
  net::Destination source;       // the host's end
  net::Destination local;        // the listener's end of the translated connection (TCP), or dst (UDP)
  net::Destination destination;  // as the host addressed it
  std::unique_ptr<buf::Reader> reader;  // host -> core
  std::unique_ptr<buf::Writer> writer;  // core -> host
  stream::Stream* conn = nullptr;       // the accepted socket (TCP), for half-closing
  std::function<void()> close;          // ends the flow (closes the socket, removes the session)
  Executor executor;                    // where the flow's tasks run
};
using FlowHandler = std::function<Task<void>(Flow)>;

struct StackOptions {
  int fd = -1;             // the device; not owned
  std::string deviceName;  // the listeners are bound to it
  uint32_t mtu = 1500;
  size_t udpQueue = 1024;  // packets per UDP session
  // Bytes of virtio-net header in front of every packet on `fd` (0: none). With a header, TCP
  // super-segments are rewritten and written back whole with their header, UDP super-datagrams are
  // cut into their datagrams, and packets the loop builds itself get a zero header.
  size_t vnetHdrLen = 0;
};

class Stack {
 public:
  Stack(Executor ex, StackOptions options, FlowHandler handler);
  ~Stack();
  Result<void> Start();
  Result<void> Close();

  // Counters for tests and diagnostics.
  struct Stats {
    uint64_t dropped = 0;  // packets that did not parse or had no place to go
    uint64_t udpQueueFull = 0;
    uint64_t gsoPackets = 0;  // packets read with a segmentation offload type (super-segments)
  };
  Stats GetStats() const;
  size_t UdpSessions() const;
  // The port of the TCP listener of that family, fixed from Start to Close; 0 when the stack has
  // none (not started, or no IPv6 on the host). Connections to it come in on the device.
  uint16_t ListenerPort(bool v6) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kh::tun
