/*
 * Frames and parses the transport's gRPC messages by hand. Outgoing blocks become one framed
 * message in EncodeMessage; incoming bytes collect in MessageReader, whose Next yields a message
 * body for DecodeHunks to split. Bodies and blocks are views into the reader's buffer, so they
 * must be copied or used up before the reader is called again.
 */
#include "core/transport/internet/grpc/encoding.h"

#include <optional>

namespace kh::grpc {

namespace {

constexpr std::string_view kComponent = "transport/internet/grpc/encoding";

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

bool GetVarint(std::span<const uint8_t> in, size_t& pos, uint64_t& v) {
  v = 0;
  // Ten bytes at most (shifts 0 to 63); a varint that continues beyond them is refused.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    uint8_t b = in[pos++];
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> EncodeMessage(std::span<const std::span<const uint8_t>> blocks, bool multi) {
  size_t total = 0;
  for (auto b : blocks) total += b.size();
  std::vector<uint8_t> out;
  out.reserve(5 + total + 10 * (blocks.size() + 1));
  // Room for the prefix, which is filled in last because the length is known only then.
  out.resize(5);
  if (multi) {
    for (auto b : blocks) {
      if (b.empty()) continue;
      // Key of field 1 with wire type 2 (length-delimited): 1 << 3 | 2.
      out.push_back(0x0a);
      PutVarint(out, b.size());
      out.insert(out.end(), b.begin(), b.end());
    }
  } else if (total > 0) {  // an empty block is the empty message, as Protocol Buffers writes it
    out.push_back(0x0a);
    PutVarint(out, total);
    for (auto b : blocks) out.insert(out.end(), b.begin(), b.end());
  }
  // A three-byte block gives a body of 5 (key, length, data), so the prefix is 00 00 00 00 05.
  const size_t len = out.size() - 5;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(len >> 24);
  out[2] = static_cast<uint8_t>(len >> 16);
  out[3] = static_cast<uint8_t>(len >> 8);
  out[4] = static_cast<uint8_t>(len);
  return out;
}

Result<std::vector<std::span<const uint8_t>>> DecodeHunks(std::span<const uint8_t> body, bool multi) {
  std::vector<std::span<const uint8_t>> out;
  size_t pos = 0;
  while (pos < body.size()) {
    uint64_t key = 0;
    if (!GetVarint(body, pos, key)) return Error::New(kComponent, "truncated field key");
    const uint64_t field = key >> 3;
    const int type = static_cast<int>(key & 7);
    uint64_t v = 0;
    switch (type) {
      case 0:
        if (!GetVarint(body, pos, v)) return Error::New(kComponent, "truncated varint");
        break;
      case 1:
        if (body.size() - pos < 8) return Error::New(kComponent, "truncated fixed64");
        pos += 8;
        break;
      case 5:
        if (body.size() - pos < 4) return Error::New(kComponent, "truncated fixed32");
        pos += 4;
        break;
      case 2: {
        // The length is compared with what is left before `pos` moves, so `pos` never passes the
        // end and the subtractions here cannot wrap.
        if (!GetVarint(body, pos, v) || v > body.size() - pos) return Error::New(kComponent, "truncated bytes field");
        auto data = body.subspan(pos, static_cast<size_t>(v));
        pos += static_cast<size_t>(v);
        if (field == 1) {
          if (!multi) out.clear();
          out.push_back(data);
        }
        break;
      }
      default:
        return Error::New(kComponent, "unsupported wire type ", type);
    }
    if (field == 0) return Error::New(kComponent, "invalid field number 0");
  }
  return out;
}

void MessageReader::Append(std::span<const uint8_t> data) {
  // Everything was consumed, so the buffer is reused from its start. This ends the life of the
  // body handed out last.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

Result<std::optional<std::span<const uint8_t>>> MessageReader::Next() {
  // Drop the message handed out last time before looking at the next one.
  if (pos_ > (64 << 10) && pos_ * 2 > buf_.size()) {
    // More than half of the buffer is consumed at this point, so the erase moves fewer bytes than
    // it drops.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  const size_t avail = buf_.size() - pos_;
  if (avail < 5) return std::optional<std::span<const uint8_t>>();
  const uint8_t* h = buf_.data() + pos_;
  if (h[0] != 0) return Error::New(kComponent, "compressed gRPC message (flag ", static_cast<int>(h[0]), ") not supported");
  const uint32_t len = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
  if (len > kMaxMessage) return Error::New(kComponent, "gRPC message of ", len, " bytes exceeds ", kMaxMessage);
  // `pos_` stays on the prefix, which is parsed again once more bytes have come.
  if (avail - 5 < len) return std::optional<std::span<const uint8_t>>();
  std::span<const uint8_t> body(buf_.data() + pos_ + 5, len);
  pos_ += 5 + len;
  return std::optional<std::span<const uint8_t>>(body);
}

}  // namespace kh::grpc
