// XUDP on the response side of a VLESS Mux stream: the packet reader over server bytes that
// arrive in pieces of a size the first byte picks, and the "vela.xudp.basekey" setting. The
// reader hands out one non-empty buffer per datagram, each within one buffer, then ends with an
// error (the end of data, or the malformed frame's); every datagram it hands out was inside the
// bytes it read.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/proxy/vless/encoding/xudp.h"

using namespace kh;
using namespace kh::vless;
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

}  // namespace

namespace {

// The whole run; kept out of the extern "C" entry, whose coroutine lambdas GCC 12 names alike.
int Run(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + static_cast<size_t>(data[0]) * 13;
  std::span<const uint8_t> in(data + 1, size - 1);

  Pieces inner;
  for (size_t at = 0; at < in.size(); at += piece) inner.pieces.push_back(in.subspan(at, std::min(piece, in.size() - at)));
  xudp::PacketReader reader(inner);
  asio::io_context io;
  size_t delivered = 0;
  bool ended = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    for (size_t i = 0; i <= in.size() + 1; ++i) {
      auto mb = co_await reader.ReadMultiBuffer();
      if (!mb) {
        ended = true;
        co_return;
      }
      for (const auto& b : *mb) {
        if (b.Len() <= 0 || b.Len() > buf::Size) __builtin_trap();
        delivered += static_cast<size_t>(b.Len());
      }
    }
  }, asio::detached);
  io.run();
  // Every read gives data or the end: the reader cannot spin without progress.
  if (!ended || delivered > in.size()) __builtin_trap();

  // The base key setting: 32 bytes or the error naming the value.
  std::string_view text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 128));
  if (auto key = xudp::ParseBaseKey(text); !key.ok() && key.error().String().find("BaseKey must be 32 bytes") == std::string::npos)
    __builtin_trap();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
