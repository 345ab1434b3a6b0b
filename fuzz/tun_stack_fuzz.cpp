// The TUN stack's packet loop on frames from the host, and the translation table on its own.
//
// Stack: the device is one end of a packet socket pair (one read, one frame, as from a TUN
// device), with or without a virtio-net header (the first byte's low bit). The rest of the input
// is cut into frames at 0xff 0x00 pairs. Everything the loop writes back must be a packet it can
// read again; UDP sessions become flows whose handler echoes one batch. A TCP segment with source
// port 0 is given the listener's port (learnt from the first segment written back), so that the
// listener's side of the translation is reached too.
//
// Table: the same bytes as a script of openings, lookups and sweeps; a port handed out is never a
// reserved one, and it leads back to the connection it was given for.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/proxy/tun/nat.h"
#include "core/proxy/tun/packet.h"
#include "core/proxy/tun/stack.h"
#include "core/proxy/tun/vnet.h"
#include "fuzz/fuzz_util.h"

using namespace kh;
using namespace kh::tun;
namespace asio = boost::asio;

namespace {

// What the loop wrote back: each a frame of the device's form.
void CheckWritten(int fd, size_t hdr, uint16_t& listener) {
  std::vector<uint8_t> out(hdr + 65536 + 16);
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n <= 0) return;
    if (static_cast<size_t>(n) < hdr) __builtin_trap();
    auto p = ParseIp(std::span(out.data() + hdr, static_cast<size_t>(n) - hdr));
    if (!p) __builtin_trap();
    if (p->protocol == kProtoTCP && !p->fragment)
      if (auto t = ParseTcp(p->payload); t && listener == 0) listener = t->dstPort;  // D:P -> S:L
  }
}

void RunStack(std::span<const uint8_t> in, bool vnet) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
  const int sndbuf = 1 << 22;
  (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  (void)::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const size_t hdr = vnet ? kVnetHdrLen : 0;
  {
    asio::io_context io;
    StackOptions opt;
    opt.fd = sv[1];
    opt.vnetHdrLen = hdr;
    opt.udpQueue = 8;
    // Each UDP session echoes its first batch and ends.
    auto echo = [](Flow f) -> Task<void> {
      auto mb = co_await f.reader->ReadMultiBuffer();
      if (mb) (void)co_await f.writer->WriteMultiBuffer(std::move(*mb));
      if (f.close) f.close();
    };
    // The listeners are bound to the loopback device, so that nothing outside reaches them; without
    // the privilege for that they listen unbound (nothing connects to them either way: the
    // segments the loop writes back go into the socket pair).
    opt.deviceName = "lo";
    auto stack = std::make_unique<Stack>(io.get_executor(), opt, echo);
    if (!stack->Start()) {
      opt.deviceName.clear();
      stack = std::make_unique<Stack>(io.get_executor(), opt, echo);
    }
    if (!stack->Start()) {
      ::close(sv[0]);
      ::close(sv[1]);
      return;
    }
    uint16_t listener = 0;
    for (auto& frame : fuzz::SplitPieces(in)) {
      // The listener's segments: source port 0 stands for the listener's port.
      if (listener != 0 && frame.size() > hdr) {
        auto p = ParseIp(std::span(frame.data() + hdr, frame.size() - hdr));
        if (p && p->protocol == kProtoTCP && !p->fragment && p->payload.size() >= 20 && p->payload[0] == 0 &&
            p->payload[1] == 0) {
          p->payload[0] = static_cast<uint8_t>(listener >> 8);
          p->payload[1] = static_cast<uint8_t>(listener);
        }
      }
      if (::write(sv[0], frame.data(), frame.size()) < 0) continue;
      io.poll();
      io.restart();
      CheckWritten(sv[0], hdr, listener);
    }
    for (int i = 0; i < 4; ++i) {
      io.poll();
      io.restart();
    }
    CheckWritten(sv[0], hdr, listener);
    (void)stack->Close();
    for (int i = 0; i < 4; ++i) {
      io.poll();
      io.restart();
    }
    stack.reset();
    io.poll();
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

void RunTable(std::span<const uint8_t> in) {
  const std::vector<uint16_t> reserved = {1, 2, 40000};
  NatTable table(reserved);
  auto now = NatTable::Clock::time_point{} + std::chrono::hours(1);
  int sweeps = 0;
  // Each operation: kind, flags, host endpoint's last address byte and port, destination's.
  for (size_t at = 0; at + 7 <= in.size(); at += 7) {
    const uint8_t* op = in.data() + at;
    const uint8_t v = op[0] & 0x10 ? 6 : 4;
    std::array<uint8_t, 16> a{}, b{};
    a[0] = 10, a[v == 4 ? 3 : 15] = op[2];
    b[0] = 192, b[v == 4 ? 3 : 15] = op[4];
    const FlowKey key{MakeEndpoint(v, std::span(a.data(), v == 4 ? 4 : 16), static_cast<uint16_t>(op[3] | 0x100)),
                      MakeEndpoint(v, std::span(b.data(), v == 4 ? 4 : 16), static_cast<uint16_t>(op[5] | op[6] << 8))};
    switch (op[0] & 3) {
      case 0:
      case 1: {
        auto port = table.Outbound(key, op[1], now);
        if (!port) break;
        if (std::find(reserved.begin(), reserved.end(), *port) != reserved.end() || *port == 0) __builtin_trap();
        // The listener S:L answers D:P: it reaches the host's connection it was opened for.
        const Endpoint listener = MakeEndpoint(v, key.src.Addr(), 40000);
        const Endpoint peer = MakeEndpoint(v, key.dst.Addr(), *port);
        if (auto back = table.Original(listener, peer); back && !(*back == key)) __builtin_trap();
        (void)table.Inbound(listener, peer, static_cast<uint8_t>(op[1] >> 1), now);
        break;
      }
      case 2: now += std::chrono::seconds(op[1]) * 8; break;
      case 3:
        // A sweep walks every port: a few per input keep the runs fast.
        if (sweeps++ < 3) table.Sweep(now);
        break;
    }
  }
  table.Sweep(now + std::chrono::hours(3));
  if (table.Size() != 0) __builtin_trap();  // every translation has a time limit
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  if (size == 0) return 0;
  RunStack(std::span(data + 1, size - 1), data[0] & 1);
  RunTable(std::span(data + 1, size - 1));
  return 0;
}
