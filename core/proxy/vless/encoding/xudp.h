// XUDP: UDP datagrams carried as frames inside a VLESS Mux stream, each datagram able to name its
// own destination (or, from the server, its source), so that one stream serves a full-cone UDP
// session.
//
// Frame: metadata length M (2 bytes, counting everything up to the metadata's last byte), session
// ID (2 bytes, 0), status (1 new, 2 keep, 3 end, 4 keep-alive), option (1: data follows), then
// for new frames and keep frames with a destination the network byte (2 = UDP) and the address
// and port block, in a new frame followed by the 8-byte global ID when the datagram names its own
// destination; then, with option 1, a 2-byte data length and the datagram.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/common/buf/io.h"
#include "core/common/net/address.h"

namespace kh::session {
struct Inbound;
}

namespace kh::vless::xudp {

inline constexpr std::string_view kCaller = "proxy/vless/encoding";

using GlobalID = std::array<uint8_t, 8>;

// Largest datagram the writer frames: the frame header of a keep frame with the longest domain
// must fit one buffer with it.
inline constexpr int32_t kMaxWriteDatagram = buf::Size - 666;

enum class Status : uint8_t { New = 1, Keep = 2, End = 3, KeepAlive = 4 };

// Process-wide XUDP settings, read once: the base key of the global IDs (32 random bytes, or the
// environment setting "vela.xudp.basekey" as unpadded URL-safe Base64) and the switch
// "vela.xudp.show" (global IDs logged when it is "true" in any letter case). The core calls this
// before it serves any flow; later calls give the first call's outcome. A base key setting that
// does not decode to 32 bytes fails with "vela.xudp.basekey: invalid value (BaseKey must be 32
// bytes): " + value + " len " + decoded length. Until it has been called, global IDs use a random
// key.
Result<void> Init();

// The base key a "vela.xudp.basekey" value names: unpadded URL-safe Base64 of 32 bytes; otherwise
// the error Init reports.
Result<std::array<uint8_t, 32>> ParseBaseKey(std::string_view value);

// The first 8 bytes of the BLAKE3 keyed hash of `source.String()` under the base key. Logs the ID
// at Info when "vela.xudp.show" is on.
GlobalID ComputeGlobalID(const net::Destination& source);

// The global ID of a flow: computed from the inbound's source when full-cone UDP is on (`cone`),
// the inbound received the flow over UDP and is of kind "dokodemo-door", "socks", "shadowsocks" or
// "tun"; all zero otherwise.
GlobalID GlobalIDFor(bool cone, const session::Inbound* inbound);

// Frames one batch. The first frame of a writer is a new frame for `destination`; every later one
// a keep frame, naming the datagram's own destination when it has one. Empty datagrams and those
// longer than kMaxWriteDatagram are dropped. The input buffers are released.
class FrameEncoder {
 public:
  FrameEncoder(net::Destination destination, GlobalID global_id)
      : destination_(std::move(destination)), global_id_(global_id) {}
  buf::MultiBuffer Encode(buf::MultiBuffer&& mb);

 private:
  net::Destination destination_;
  GlobalID global_id_;
  bool first_ = true;
};

// Incremental frame decoder: bytes in any pieces, datagrams out. Every length is bounded by its
// frame: the source address is parsed inside the metadata only. Keep frames with data give one
// datagram in one buffer (UDP set to the source when the frame names one); keep-alive frames and
// frames without data are skipped; a datagram longer than one buffer is skipped whole rather than
// split. A metadata length below 4, a status other than keep and keep-alive, or a source address
// that does not parse ends the stream: the decoder then fails with an error that carries the
// end-of-data code (and says why).
class FrameDecoder {
 public:
  // Consumes all of `in`, appending complete datagrams to `out`. After a failure it consumes
  // nothing and repeats the failure.
  Result<void> Feed(std::span<const uint8_t> in, buf::MultiBuffer& out);
  // True between frames (no partial frame held).
  bool AtFrameBoundary() const { return state_ == State::Length && have_ == 0; }

 private:
  enum class State : uint8_t { Length, Meta, DataLength, Data, Skip };
  Result<void> Fail(Error e);
  Result<void> FinishMeta();
  void FinishDataLength();

  State state_ = State::Length;
  uint8_t small_[2] = {};
  size_t have_ = 0;       // bytes of the current fixed-size field gathered in small_/meta_
  uint16_t meta_len_ = 0;
  // The metadata bytes kept (the longest meaningful metadata is 4 + 1 + 3 + 256 + 8 bytes);
  // longer metadata is read to its end and the excess ignored.
  std::array<uint8_t, 512> meta_{};
  bool has_data_ = false;
  bool deliver_ = false;
  std::unique_ptr<net::Destination> source_;
  uint32_t data_left_ = 0;
  buf::Buffer data_;
  Error failed_;
};

// Writer of a VLESS Mux request carrying UDP: frames each batch with a FrameEncoder and hands the
// frames to the inner writer in one write.
class PacketWriter final : public buf::Writer {
 public:
  PacketWriter(buf::Writer& w, net::Destination destination, GlobalID global_id)
      : w_(w), encoder_(std::move(destination), global_id) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Result<void> Close() override { return w_.Close(); }

 private:
  buf::Writer& w_;
  FrameEncoder encoder_;
};

// Reader of the response side: datagrams decoded from the inner reader's bytes. A read error of
// the inner reader ends the stream with that error; datagrams decoded before a malformed frame are
// delivered before the end.
class PacketReader final : public buf::Reader {
 public:
  explicit PacketReader(buf::Reader& r) : r_(r) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  void Interrupt() override { r_.Interrupt(); }

 private:
  buf::Reader& r_;
  FrameDecoder decoder_;
  Error pending_;
};

}  // namespace kh::vless::xudp
