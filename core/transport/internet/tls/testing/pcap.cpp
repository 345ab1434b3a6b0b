/*
 * Records the traffic passing through a stream and turns the record into a capture file with
 * invented TCP/IP framing. RecordingStream forwards to the inner stream and appends what is read
 * and written to a Segment log it does not own, so the log must outlive the stream. WritePcap
 * takes that log, builds the whole file in memory and keeps the log's order as the packet order.
 */
#include "core/transport/internet/tls/testing/pcap.h"

#include <cstdio>

namespace kh::tls::testing {

Task<Result<size_t>> RecordingStream::read_some(stream::MutableBuffers buffers) {
  auto n = co_await inner_->read_some(buffers);
  if (n) {
    // One read may fill several buffers: 5 bytes in buffers of 4 and 8 are gathered as 4 and then
    // 1. A zero-byte read logs an empty segment, from which WritePcap makes no packet.
    Bytes got;
    size_t left = *n;
    for (const auto& b : buffers) {
      size_t k = std::min(left, b.size());
      got.insert(got.end(), static_cast<const uint8_t*>(b.data()), static_cast<const uint8_t*>(b.data()) + k);
      left -= k;
      if (!left) break;
    }
    log_->push_back({false, std::move(got)});
  }
  co_return n;
}

Task<Result<void>> RecordingStream::write(stream::ConstBuffers buffers) {
  Bytes sent;
  for (const auto& b : buffers)
    sent.insert(sent.end(), static_cast<const uint8_t*>(b.data()), static_cast<const uint8_t*>(b.data()) + b.size());
  // Logged before the write is awaited, so a reply cannot enter the log ahead of the data that
  // caused it. A write that then fails stays in the log.
  log_->push_back({true, sent});
  co_return co_await inner_->write(buffers);
}

namespace {
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
// The pcap headers are written little-endian, unlike the packet fields: 0xa1b2c3d4 becomes d4 c3
// b2 a1, which tells readers the byte order.
void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Frame(bool from_client, uint32_t seq, uint32_t ack, uint8_t flags, ByteView payload) {
  Bytes f;
  // Ethernet.
  for (int i = 0; i < 12; ++i) f.push_back(static_cast<uint8_t>(from_client ? (i < 6 ? 2 : 1) : (i < 6 ? 1 : 2)));
  Put16(f, 0x0800);
  // IPv4.
  f.push_back(0x45);
  f.push_back(0);
  // The total length has 16 bits and includes both 20-byte headers, so a payload may hold at most
  // 65495 bytes.
  Put16(f, static_cast<uint16_t>(20 + 20 + payload.size()));
  Put16(f, 0);
  Put16(f, 0x4000);
  f.push_back(64);
  f.push_back(6);
  Put16(f, 0);
  Bytes client = {10, 0, 0, 1}, server = {10, 0, 0, 2};
  const Bytes& src = from_client ? client : server;
  const Bytes& dst = from_client ? server : client;
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), dst.begin(), dst.end());
  // TCP.
  Put16(f, from_client ? 50000 : 443);
  Put16(f, from_client ? 443 : 50000);
  Put32(f, seq);
  Put32(f, ack);
  f.push_back(0x50);
  f.push_back(flags);
  Put16(f, 65535);
  Put16(f, 0);
  Put16(f, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
}  // namespace

bool WritePcap(const std::string& path, const std::vector<Segment>& segments) {
  Bytes out;
  Le32(out, 0xa1b2c3d4);
  out.push_back(2), out.push_back(0), out.push_back(4), out.push_back(0);
  Le32(out, 0);
  Le32(out, 0);
  Le32(out, 65535);
  Le32(out, 1);  // Ethernet
  uint32_t ts = 1;
  auto add = [&](const Bytes& frame) {
    Le32(out, ts++);
    Le32(out, 0);
    Le32(out, static_cast<uint32_t>(frame.size()));
    Le32(out, static_cast<uint32_t>(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
  };
  uint32_t cseq = 1000, sseq = 5000;
  add(Frame(true, cseq, 0, 0x02, {}));
  add(Frame(false, sseq, cseq + 1, 0x12, {}));
  // A SYN takes one sequence number on each side, so data starts at 1001 and 5001.
  ++cseq, ++sseq;
  add(Frame(true, cseq, sseq, 0x10, {}));
  for (const auto& s : segments) {
    // Segments are cut to fit an Ethernet frame: 3000 bytes become packets of 1400, 1400 and 200.
    for (size_t off = 0; off < s.data.size(); off += 1400) {
      ByteView part = ByteView(s.data).subspan(off, std::min<size_t>(1400, s.data.size() - off));
      if (s.from_client) {
        add(Frame(true, cseq, sseq, 0x18, part));
        cseq += static_cast<uint32_t>(part.size());
      } else {
        add(Frame(false, sseq, cseq, 0x18, part));
        sseq += static_cast<uint32_t>(part.size());
      }
    }
  }
  // Both sides close, so dissectors that read to the end of the stream finish.
  add(Frame(false, sseq, cseq, 0x11, {}));
  add(Frame(true, cseq, sseq + 1, 0x11, {}));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  std::fclose(f);
  return ok;
}

}  // namespace kh::tls::testing
