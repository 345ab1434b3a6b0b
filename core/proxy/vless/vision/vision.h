// The byte codec of the Vision flow, without sockets: padding blocks, the TLS filter that watches
// the first packets of the tunnelled ("inner") TLS connection, the writer's per-batch padding
// decision and the reader's unpadding with its state carried across buffers.
//
// A padding block: the 16-byte user ID (only in the first block a writer sends), the command
// (0 continue, 1 end, 2 direct), the content length and the padding length (2 bytes each), the
// content, then that many zero bytes. Blocks never exceed one buffer (8192 bytes).
//
// The socket side (switching to the raw connection after command 2, the copy loops) belongs to
// the outbound and uses the flags these functions set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/common/buf/multi_buffer.h"

namespace kh::vless::vision {

enum Command : uint8_t { kPaddingContinue = 0, kPaddingEnd = 1, kPaddingDirect = 2 };

// Largest content of one block: 8192 - 16 (ID) - 5 (command and lengths).
inline constexpr int32_t kMaxBlockContent = 8171;

// Padding parameters [s0, s1, s2, s3]: content shorter than s0 gets long padding
// r1 + s2 - n (r1 uniform in [0, s1)); otherwise the padding is r3 uniform in [0, s3).
using Seed = std::array<uint32_t, 4>;
inline constexpr Seed kDefaultSeed = {900, 500, 900, 256};

// One direction's padding state. The client's request writer and response reader use the
// outbound half of the traffic state; a server uses the inbound half.
struct DirectionState {
  bool WithinPaddingBuffers = true;
  bool ReaderDirectCopy = false;  // set after a block with command 2 has been read
  int32_t RemainingCommand = -1;
  int32_t RemainingContent = -1;
  int32_t RemainingPadding = -1;
  int32_t CurrentCommand = 0;
  bool IsPadding = true;
  bool WriterDirectCopy = false;  // set when the writer sends command 2
};

// State of one connection, shared by its two directions.
struct TrafficState {
  std::array<uint8_t, 16> UserUUID{};
  int32_t NumberOfPacketToFilter = 8;
  bool EnableKyte = false;
  bool IsTLS12orAbove = false;
  bool IsTLS = false;
  uint16_t Cipher = 0;
  int32_t RemainingServerHello = -1;
  DirectionState Inbound;
  DirectionState Outbound;
};

// Uniform random number in [0, n) for n > 0 (the cryptographic source by default).
using RandomSource = std::function<uint32_t(uint32_t n)>;
uint32_t CryptoRandom(uint32_t n);

// The padding length for `content_len` bytes of content: see Seed; never negative, and never more
// than fits one block with the content.
int32_t PaddingLength(int32_t content_len, bool long_padding, const Seed& seed, const RandomSource& random);

// Builds one block with an explicit padding length (clamped to what fits). `content` may be null
// (a padding-only block); `uuid` is written when not null.
buf::Buffer PaddingBlock(const buf::Buffer* content, uint8_t command, const std::array<uint8_t, 16>* uuid,
                         int32_t padding_len);

// Whether the batch is made only of whole TLS application-data records (17 03 03, length >= 1)
// ending on a record boundary. An empty batch is complete.
bool IsCompleteRecord(const buf::MultiBuffer& mb);

// Splits every buffer of kMaxBlockContent bytes or more in two: at the last 17 03 03 inside it
// when that lies between 21 and kMaxBlockContent, else at 4096.
buf::MultiBuffer ReshapeMultiBuffer(buf::MultiBuffer&& mb);

// Watches the inner TLS handshake on each non-empty buffer (either direction): counts down
// NumberOfPacketToFilter, notes a ClientHello or a ServerHello with its cipher suite, and decides
// from the ServerHello whether the inner connection is TLS 1.3 with a cipher that allows the
// direct copy. A ServerHello too short to hold its cipher suite leaves Cipher at 0.
void FilterTls(const buf::MultiBuffer& mb, TrafficState& ts);

// The writer's padding of one batch (runs the filter while it counts). Sets
// `st.WriterDirectCopy` when this batch ends with command 2: the writes after it go to the raw
// connection. The user ID goes into the first block this writer ever sends.
class Padder {
 public:
  Padder(TrafficState& ts, DirectionState& st, Seed seed, RandomSource random = CryptoRandom)
      : ts_(ts), st_(st), seed_(seed), random_(std::move(random)) {}
  buf::MultiBuffer Pad(buf::MultiBuffer&& mb);

 private:
  buf::Buffer Block(const buf::Buffer* content, uint8_t command, bool long_padding);

  TrafficState& ts_;
  DirectionState& st_;
  Seed seed_;
  RandomSource random_;
  bool uuid_sent_ = false;
};

// Removes the padding of one buffer, continuing the block the previous buffer left unfinished.
// In the initial state a buffer of 20 bytes or less, or one that does not start with the user ID,
// is returned unchanged (the peer does not pad). After a block with command 1 or 2 the rest of the
// buffer is plain data and the state returns to the initial one.
buf::Buffer Unpad(buf::Buffer&& b, const TrafficState& ts, DirectionState& st);

// The reader's handling of one batch read from the connection: unpads while padding is in use,
// then runs the filter while it counts. Sets `st.ReaderDirectCopy` after a block with command 2.
// The padding stays in use while a block is unfinished, including one whose 5-byte header was
// cut by the end of the batch.
buf::MultiBuffer UnpadBatch(buf::MultiBuffer&& mb, TrafficState& ts, DirectionState& st);

}  // namespace kh::vless::vision
