// The reading and writing half of the codec.
#include "core/proxy/vless/encoding/encoding.h"

namespace kh::vless::encoding {

namespace {

// Puts the step that failed in front of the cause, which stays attached.
Error ReadFailure(std::string_view what, const Error& cause) { return Error::New(kCaller, what).Base(cause); }

}  // namespace

// The header is completed in memory before the single write, so a request that cannot be encoded
// sends nothing.
Task<Result<void>> EncodeRequestHeader(buf::Writer& w, const RequestHeader& request, const Addons& addons) {
  buf::Buffer b = buf::Buffer::New();
  KH_CO_TRY(AppendRequestHeader(b, request, addons));
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  auto r = co_await w.WriteMultiBuffer(std::move(mb));
  if (!r) co_return Error::New(kCaller, "failed to write request header").Base(r.error());
  co_return Ok();
}

// One Read may deliver only part of what is wanted, so the loop asks for the rest until `out` is
// full or Read fails. An empty `out` succeeds without reading. After an error the bytes already
// read are gone from the stream.
Task<Result<void>> ReadFull(buf::BufferedReader& r, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await r.Read(out.subspan(got));
    if (!n) co_return n.error();
    got += *n;
  }
  co_return Ok();
}

Task<Result<Addons>> DecodeResponseHeader(buf::BufferedReader& r, const RequestHeader& request) {
  uint8_t head[2];
  if (auto v = co_await ReadFull(r, std::span(head, 1)); !v) {
    co_return ReadFailure("failed to read response version", v.error());
  }
  // The version is checked before the length byte is awaited, so a wrong peer is refused after one
  // byte.
  KH_CO_TRY(CheckResponseVersion(head[0], request));
  if (auto l = co_await ReadFull(r, std::span(head + 1, 1)); !l) {
    co_return ReadFailure("failed to read addons protobuf length", l.error());
  }
  // A length byte cannot exceed 255, so the span always fits. For a length of zero nothing more is
  // read and the addons are parsed from an empty span.
  uint8_t value[255];
  std::span<uint8_t> addons(value, head[1]);
  if (auto v = co_await ReadFull(r, addons); !v) {
    co_return ReadFailure("failed to read addons protobuf value", v.error());
  }
  co_return UnmarshalAddons(addons);
}

Task<Result<void>> LengthPacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  auto framed = FrameLengthPackets(std::move(mb));
  // When framing leaves no packets, the underlying writer is not called at all.
  if (framed.empty()) co_return Ok();
  co_return co_await w_.WriteMultiBuffer(std::move(framed));
}

// Each call reads one packet: a big-endian length, then that many bytes. The length 0x01 0x2c
// means 300.
Task<Result<buf::MultiBuffer>> LengthPacketReader::ReadMultiBuffer() {
  uint8_t head[2];
  if (auto r = co_await ReadFull(r_, head); !r) {
    co_return Error::New(kCaller, "failed to read packet length").Base(r.error());
  }
  const int32_t n = head[0] << 8 | head[1];
  buf::MultiBuffer out;
  // An empty result is a success here, so callers must not take it for the end of the stream.
  if (n == 0) co_return out;
  if (n > buf::Size) {
    // Too long for one buffer: consume it and hand on nothing.
    uint8_t sink[1024];
    // Dropping the whole payload keeps the stream aligned on the next length. With 2500 bytes
    // left, the chunks are 1024, 1024 and 452.
    for (int32_t left = n; left > 0;) {
      const int32_t chunk = std::min<int32_t>(left, sizeof sink);
      if (auto r = co_await ReadFull(r_, std::span(sink, static_cast<size_t>(chunk))); !r) {
        co_return Error::New(kCaller, "failed to read packet payload").Base(r.error());
      }
      left -= chunk;
    }
    co_return out;
  }
  buf::Buffer b = buf::Buffer::New();
  // The payload is read straight into the buffer, which has room because larger lengths were
  // handled above. If the stream ends early, the partial packet is dropped.
  if (auto r = co_await ReadFull(r_, b.Extend(n)); !r) {
    co_return Error::New(kCaller, "failed to read packet payload").Base(r.error());
  }
  out.push_back(std::move(b));
  co_return out;
}

}  // namespace kh::vless::encoding
