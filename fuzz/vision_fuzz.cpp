// The Vision flow against a hostile server and on hostile content.
//
// Reader: the server's stream (after the user ID, which the target puts in front so that the
// reader unpads) arrives in pieces of a size the first byte picks; the reader unpads, and after a
// block with command 2 switches to the plain connection beneath the security layer, handing out
// first the layer's decrypted plaintext and raw input. Whatever it hands out comes from the bytes
// it was given: never more than all of them together.
//
// Writer: the same bytes, cut into batches, are the content a client sends. The writer's padding
// and the reshaping of long buffers keep every block within one buffer, and until the padding
// ends, a reader with the same user ID gets exactly the content back (except where plain data
// after the end of padding starts with the user ID, which no reader can tell from padding).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <algorithm>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/common/testing/scripted_stream.h"
#include "core/proxy/vless/outbound/vision_io.h"
#include "core/proxy/vless/vision/vision.h"

using namespace kh;
using namespace kh::vless;
namespace asio = boost::asio;

namespace {

constexpr std::array<uint8_t, 16> kUser = {0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38,
                                           0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};

buf::MultiBuffer ToMB(std::span<const uint8_t> bytes) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, bytes);
  return mb;
}

// Hands out the pieces it holds, one per read, then the end of data.
class Pieces final : public buf::Reader {
 public:
  std::deque<std::vector<uint8_t>> pieces;
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (pieces.empty()) co_return Error(errc::eof);
    auto mb = ToMB(pieces.front());
    pieces.pop_front();
    co_return mb;
  }
};

// A security layer that holds some decrypted and some undecrypted bytes.
class Secure final : public tls::SecureStream {
 public:
  Secure(asio::io_context& io, std::span<const uint8_t> plain_conn, std::span<const uint8_t> plaintext,
         std::span<const uint8_t> raw_input)
      : raw(io.get_executor()), plaintext_(plaintext), raw_input_(raw_input) {
    raw.AddRead(plain_conn);
  }
  testing::ScriptedStream raw;  // the plain connection beneath
  Task<Result<void>> Handshake() override { co_return Ok(); }
  uint16_t version() const override { return 0x0304; }
  const std::string& negotiated_protocol() const override { return protocol_; }
  buf::MultiBuffer take_plaintext() override { return ToMB(std::exchange(plaintext_, {})); }
  buf::MultiBuffer take_raw_input() override { return ToMB(std::exchange(raw_input_, {})); }
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers) override { co_return Error(errc::eof); }
  Task<Result<void>> write(stream::ConstBuffers) override { co_return Ok(); }
  void close() override {}
  Executor get_executor() override { return raw.get_executor(); }
  Stream* lower() override { return &raw; }

 private:
  std::string protocol_;
  std::span<const uint8_t> plaintext_, raw_input_;
};

void Reader(std::span<const uint8_t> in, size_t piece) {
  // The last quarter is split between the layer's stores and the plain connection.
  const size_t q = in.size() / 4;
  const auto stream = in.first(in.size() - q);
  const auto tail = in.subspan(in.size() - q);
  asio::io_context io;
  Secure secure(io, tail.subspan(q / 2), tail.first(q / 4), tail.subspan(q / 4, q / 2 - q / 4));
  Pieces inner;
  std::vector<uint8_t> first(kUser.begin(), kUser.end());
  for (size_t at = 0; at < stream.size(); at += piece) {
    const auto p = stream.subspan(at, std::min(piece, stream.size() - at));
    if (at == 0) {
      first.insert(first.end(), p.begin(), p.end());
      inner.pieces.push_back(std::move(first));
    } else {
      inner.pieces.emplace_back(p.begin(), p.end());
    }
  }
  vision::TrafficState ts;
  ts.UserUUID = kUser;
  outbound::RawConn conn = outbound::UnwrapRawConn(&secure);
  outbound::VisionReader reader(inner, conn, ts, ts.Outbound, Context());
  size_t out = 0;
  asio::co_spawn(io, [&]() -> Task<void> {
    for (int i = 0; i < 4096; ++i) {
      auto mb = co_await reader.ReadMultiBuffer();
      if (!mb) break;
      out += static_cast<size_t>(buf::Len(*mb));
    }
  }, asio::detached);
  io.run();
  if (out > kUser.size() + in.size()) __builtin_trap();  // an unpadded first piece keeps the user ID
}

void Writer(std::span<const uint8_t> in, size_t piece, uint32_t random_seed) {
  vision::TrafficState client, server;
  client.UserUUID = server.UserUUID = kUser;
  uint32_t state = random_seed | 1;
  vision::Padder padder(client, client.Outbound, vision::kDefaultSeed, [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  });
  std::string sent, received;
  for (size_t at = 0; at < in.size(); at += piece) {
    const bool padding = client.Outbound.IsPadding;
    const auto batch = in.subspan(at, std::min(piece * 3, in.size() - at));
    buf::MultiBuffer content;
    // Batch boundaries as the copy loop sees them: up to three pieces per batch.
    for (size_t off = 0; off < batch.size(); off += piece) {
      auto b = buf::Buffer::New();
      (void)b.Write(batch.subspan(off, std::min(piece, batch.size() - off)));
      content.push_back(std::move(b));
    }
    at += batch.size() - std::min(piece, batch.size());
    content = vision::ReshapeMultiBuffer(std::move(content));
    for (const auto& b : content)
      if (b.Len() >= vision::kMaxBlockContent + 16 + 5) __builtin_trap();
    if (!padding) continue;
    // A buffer that starts with the user ID reads, in the reader's initial state, as the start
    // of padding: the protocol's own ambiguity for plain data after the end of padding in the
    // same batch (inner TLS records never start so). Such a batch is not compared.
    bool ambiguous = false;
    for (size_t i = 1; i < content.size(); ++i)
      ambiguous |= content[i].Len() > 20 && std::equal(kUser.begin(), kUser.end(), content[i].Bytes().begin());
    const std::string batch_text = buf::ToString(content);
    auto padded = padder.Pad(std::move(content));
    for (const auto& b : padded)
      if (b.Len() > buf::Size) __builtin_trap();
    const std::string back = buf::ToString(vision::UnpadBatch(std::move(padded), server, server.Inbound));
    const bool ended = !client.Outbound.IsPadding;
    if (!(ended && ambiguous)) {
      sent += batch_text;
      received += back;
    }
    if (ended) break;  // later batches are the content unchanged
  }
  if (sent != received) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + static_cast<size_t>(data[0]) * 37;
  std::span<const uint8_t> in(data + 2, size - 2);
  Reader(in, piece);
  Writer(in, piece, data[1] * 2654435761u);
  return 0;
}
