// What the Trojan, SOCKS and Shadowsocks outbounds read from their servers: the first byte picks
// the reader, the rest is the server's bytes (streams in pieces of a size the second byte picks).
//   0 Trojan UDP frames; 1 a SOCKS relay datagram; 2, 3 a Shadowsocks datagram ("none",
//   aes-256-gcm); 4 a Shadowsocks aes-128-gcm stream; 5 a Shadowsocks 2022 response stream;
//   6 a Shadowsocks 2022 datagram (aes-128-gcm); 7 a Shadowsocks 2022 datagram (chacha20).
// Every reader ends with an error or hands out buffers within one buffer's size; nothing it
// gives lies outside what it read.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/proxy/shadowsocks/protocol.h"
#include "core/proxy/shadowsocks/ss2022.h"
#include "core/proxy/socks/outbound_client.h"
#include "core/proxy/trojan/protocol.h"
#include "fuzz/fuzz_util.h"

using namespace kh;
namespace asio = boost::asio;

namespace {

class Pieces final : public buf::Reader {
 public:
  std::deque<std::span<const uint8_t>> pieces;
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (pieces.empty()) co_return Error(errc::eof);
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, pieces.front());
    pieces.pop_front();
    co_return mb;
  }
};

void Check(const buf::MultiBuffer& mb) {
  for (const auto& b : mb)
    if (b.Len() < 0 || b.Len() > buf::Size) __builtin_trap();
}

void Drain(buf::Reader& r, size_t limit) {
  asio::io_context io;
  asio::co_spawn(io, [&]() -> Task<void> {
    for (size_t i = 0; i <= limit + 1; ++i) {
      auto mb = co_await r.ReadMultiBuffer();
      if (!mb) co_return;
      Check(*mb);
    }
    __builtin_trap();  // a reader that never ends on finite input
  }, asio::detached);
  io.run();
}

void Datagram(std::span<const uint8_t> in, auto open) {
  buf::Buffer b = buf::Buffer::New();
  (void)b.Write(in.first(std::min<size_t>(in.size(), buf::Size)));
  const int32_t before = b.Len();
  (void)open(b);
  if (b.Len() < 0 || b.Len() > before) __builtin_trap();
  b.Release();
}

int Run(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  if (size < 2) return 0;
  const uint8_t which = data[0] % 8;
  const size_t piece = 1 + static_cast<size_t>(data[1]) * 7;
  std::span<const uint8_t> in(data + 2, size - 2);
  Pieces inner;
  for (size_t at = 0; at < in.size(); at += piece) inner.pieces.push_back(in.subspan(at, std::min(piece, in.size() - at)));
  const std::vector<uint8_t> key16(16, 7), key32(32, 7);
  switch (which) {
    case 0: {
      trojan::PacketReader r(inner);
      Drain(r, in.size());
      break;
    }
    case 1: Datagram(in, [](buf::Buffer& b) { return socks::UnframeDatagram(b); }); break;
    case 2: Datagram(in, [](buf::Buffer& b) { return shadowsocks::OpenPacket(shadowsocks::CipherType::NONE, {}, b); }); break;
    case 3:
      Datagram(in, [&](buf::Buffer& b) { return shadowsocks::OpenPacket(shadowsocks::CipherType::AES_256_GCM, key32, b); });
      break;
    case 4: {
      shadowsocks::ChunkReader r(inner, shadowsocks::CipherType::AES_128_GCM, key16);
      Drain(r, in.size());
      break;
    }
    case 5: {
      shadowsocks_2022::ResponseReader r(inner, shadowsocks_2022::Method::AES_128_GCM, key16, key16);
      Drain(r, in.size());
      break;
    }
    case 6: {
      shadowsocks_2022::UdpSession s(shadowsocks_2022::Method::AES_128_GCM, key16);
      Datagram(in, [&](buf::Buffer& b) { return s.Open(b, 0); });
      break;
    }
    case 7: {
      shadowsocks_2022::UdpSession s(shadowsocks_2022::Method::CHACHA20_POLY1305, key32);
      Datagram(in, [&](buf::Buffer& b) { return s.Open(b, 0); });
      break;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
