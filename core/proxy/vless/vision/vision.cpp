/*
 * Wraps the first writes of a tunnel in padded blocks and takes such blocks apart on the reading
 * side. Padder::Pad filters the batch, splits oversized buffers, then wraps them through Block,
 * which picks the padding length and calls PaddingBlock. UnpadBatch goes the other way: Unpad on
 * each buffer first, then the filter on the plain bytes. Both sides feed one TrafficState, so a
 * ServerHello seen by the reader decides which command the writer ends with. Batches must come in
 * stream order, since counters and flags carry over between calls.
 */
#include "core/proxy/vless/vision/vision.h"

#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "core/common/log/log.h"

namespace kh::vless::vision {

namespace {

constexpr std::string_view kCaller = "proxy";

constexpr uint8_t kTlsClientHandShakeStart[] = {0x16, 0x03};
constexpr uint8_t kTlsServerHandShakeStart[] = {0x16, 0x03, 0x03};
constexpr uint8_t kTlsApplicationDataStart[] = {0x17, 0x03, 0x03};
constexpr uint8_t kTls13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

template <typename... Parts>
void Debug(const Parts&... parts) {
  log::LogError(Severity::Debug, Error::New(kCaller, parts...));
}

bool StartsWith(std::span<const uint8_t> b, std::span<const uint8_t> prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// An empty name also has an effect: FilterTls leaves the direct copy off for a cipher not listed
// here, so adding a case can switch it on for that cipher.
std::string_view CipherName(uint16_t c) {
  switch (c) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return {};
  }
}

}  // namespace

uint32_t CryptoRandom(uint32_t n) {
  // Rejection sampling keeps the result uniform.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = 0;
    // On failure the result is 0, which is still within [0, n), so the caller goes on with no
    // random part in its padding.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      Debug("failed to generate padding");
      return 0;
    }
    if (v < limit) return v % n;
  }
}

int32_t PaddingLength(int32_t content_len, bool long_padding, const Seed& seed, const RandomSource& random) {
  int64_t p = 0;
  // With the default seed, 100 bytes of content get 0..499 + 900 - 100 = 800..1299 bytes, while
  // 900 bytes already take the short branch. A zero range skips the source, because CryptoRandom
  // divides by n.
  if (long_padding && static_cast<uint32_t>(content_len) < seed[0]) {
    p = static_cast<int64_t>(seed[1] ? random(seed[1]) : 0) + seed[2] - content_len;
  } else {
    p = seed[3] ? random(seed[3]) : 0;
  }
  // The cap comes first and the floor last: content above kMaxBlockContent makes the cap negative,
  // and a small seed[2] can do the same to p (10 - 100 = -90). Both end as 0.
  p = std::min<int64_t>(p, kMaxBlockContent - content_len);
  return static_cast<int32_t>(std::max<int64_t>(p, 0));
}

buf::Buffer PaddingBlock(const buf::Buffer* content, uint8_t command, const std::array<uint8_t, 16>* uuid,
                         int32_t padding_len) {
  const int32_t n = content ? std::min(content->Len(), kMaxBlockContent) : 0;
  // Room for the ID is set aside even when none is written, so 21 + n + p stays within 8192.
  // Content beyond kMaxBlockContent would be cut off here, which is why Pad reshapes first.
  const int32_t p = std::clamp(padding_len, 0, kMaxBlockContent - n);
  buf::Buffer b = buf::Buffer::New();
  if (uuid) (void)b.Write(*uuid);
  auto head = b.Extend(5);
  head[0] = command;
  head[1] = static_cast<uint8_t>(n >> 8);
  head[2] = static_cast<uint8_t>(n);
  head[3] = static_cast<uint8_t>(p >> 8);
  head[4] = static_cast<uint8_t>(p);
  if (n > 0) (void)b.Write(content->Bytes().first(static_cast<size_t>(n)));
  b.Extend(p);  // zeroed
  Debug("KytePadding ", n, " ", p, " ", static_cast<int>(command));
  return b;
}

bool IsCompleteRecord(const buf::MultiBuffer& mb) {
  // Walk the concatenated bytes: 5 header bytes, then the record body.
  int header_pos = 0;
  uint32_t record_len = 0;
  uint32_t body_left = 0;
  // The counters live outside both loops, so a header or body may continue in the next buffer.
  // Length bytes 00 02 build record_len = 2, and the next two bytes are then skipped as body.
  for (const auto& b : mb) {
    for (uint8_t c : b.Bytes()) {
      if (body_left > 0) {
        --body_left;
        continue;
      }
      if (header_pos < 3) {
        if (c != kTlsApplicationDataStart[header_pos]) return false;
      } else {
        record_len = (record_len << 8) | c;
      }
      if (++header_pos == 5) {
        if (record_len == 0) return false;
        body_left = record_len;
        header_pos = 0;
        record_len = 0;
      }
    }
  }
  return header_pos == 0 && body_left == 0;
}

buf::MultiBuffer ReshapeMultiBuffer(buf::MultiBuffer&& mb) {
  bool needed = std::any_of(mb.begin(), mb.end(), [](const buf::Buffer& b) { return b.Len() >= kMaxBlockContent; });
  if (!needed) return std::move(mb);
  buf::MultiBuffer out;
  std::string sizes;
  for (auto& b : mb) {
    if (b.Len() < kMaxBlockContent) {
      out.push_back(std::move(b));
      continue;
    }
    auto bytes = b.Bytes();
    int32_t at = 4096;
    auto it = std::find_end(bytes.begin(), bytes.end(), std::begin(kTlsApplicationDataStart),
                            std::end(kTlsApplicationDataStart));
    if (it != bytes.end()) {
      const auto idx = static_cast<int32_t>(it - bytes.begin());
      // Both halves must fit a block. Cutting a full 8192-byte buffer at 21 leaves 8171, exactly
      // the maximum; an earlier cut would leave too much. Cutting at a record header lets the
      // second half start with 17 03 03.
      if (idx >= 21 && idx <= kMaxBlockContent) at = idx;
    }
    buf::Buffer first = buf::Buffer::New();
    (void)first.Write(bytes.first(static_cast<size_t>(at)));
    b.Advance(at);
    out.push_back(std::move(first));
    out.push_back(std::move(b));
  }
  for (const auto& b : out) sizes += " " + std::to_string(b.Len());
  Debug("ReshapeMultiBuffer", sizes);
  mb.clear();
  return out;
}

void FilterTls(const buf::MultiBuffer& mb, TrafficState& ts) {
  const int32_t total = buf::Len(mb);
  for (const auto& buffer : mb) {
    if (buffer.IsEmpty()) continue;
    auto b = buffer.Bytes();
    const auto len = static_cast<int32_t>(b.size());
    --ts.NumberOfPacketToFilter;
    if (len > 5) {
      if (StartsWith(b, kTlsServerHandShakeStart) && b[5] == 0x02) {
        const int32_t record_len = b[3] << 8 | b[4];
        // Counts the 5-byte record header too, because the subtraction below uses whole buffer
        // lengths.
        ts.RemainingServerHello = record_len + 5;
        ts.IsTLS12orAbove = true;
        ts.IsTLS = true;
        // The session ID length sits after 5 record, 4 handshake, 2 version and 32 random bytes.
        // With a 32-byte ID the cipher is at 76 and 77. The length comes from the peer, hence the
        // bounds check before the cipher is read.
        const size_t sid = len > 43 ? b[43] : 0;
        // The cipher suite follows the session ID; a hello too short to hold it is "short".
        if (len < 79 || record_len < 74 || 45 + sid >= b.size()) {
          Debug("KyteFilterTls short server hello, tls 1.2 or older? ", len, " ", ts.RemainingServerHello);
        } else {
          ts.Cipher = static_cast<uint16_t>(b[44 + sid] << 8 | b[45 + sid]);
        }
      } else if (StartsWith(b, kTlsClientHandShakeStart) && b[5] == 0x01) {
        ts.IsTLS = true;
        Debug("KyteFilterTls found tls client hello! ", total);
      }
    }
    if (ts.RemainingServerHello > 0) {
      // Limits the search to the hello itself, so bytes of later records in the same buffer cannot
      // match.
      const auto end = static_cast<size_t>(std::min(len, ts.RemainingServerHello));
      auto window = b.first(end);
      const bool found = std::search(window.begin(), window.end(), std::begin(kTls13SupportedVersions),
                                     std::end(kTls13SupportedVersions)) != window.end();
      ts.RemainingServerHello -= len;
      if (found) {
        std::string_view name = CipherName(ts.Cipher);
        // A cipher still at 0 has no name, so a hello whose suite could not be read keeps the
        // direct copy off.
        ts.EnableKyte = !name.empty() && ts.Cipher != 0x1305;
        Debug("KyteFilterTls found tls 1.3! ", len, " ",
              name.empty() ? "Old cipher: " + fmt::format("{:x}", ts.Cipher) : std::string(name));
        ts.NumberOfPacketToFilter = 0;
      } else if (ts.RemainingServerHello <= 0) {
        Debug("KyteFilterTls found tls 1.2! ", len);
        // The whole hello has passed without the TLS 1.3 mark, so the answer is final and
        // EnableKyte keeps its value.
        ts.NumberOfPacketToFilter = 0;
      } else {
        Debug("KyteFilterTls inconclusive server hello ", len, " ", ts.RemainingServerHello);
      }
    }
    if (ts.NumberOfPacketToFilter <= 0) {
      Debug("KyteFilterTls stop filtering", total);
      return;
    }
  }
}

buf::Buffer Padder::Block(const buf::Buffer* content, uint8_t command, bool long_padding) {
  const int32_t n = content ? content->Len() : 0;
  const std::array<uint8_t, 16>* uuid = uuid_sent_ ? nullptr : &ts_.UserUUID;
  uuid_sent_ = true;
  return PaddingBlock(content, command, uuid, PaddingLength(n, long_padding, seed_, random_));
}

buf::MultiBuffer Padder::Pad(buf::MultiBuffer&& mb) {
  // Runs before the command is chosen, so that this batch's own bytes can already change the flags
  // used below.
  if (ts_.NumberOfPacketToFilter > 0) FilterTls(mb, ts_);
  if (!st_.IsPadding) return std::move(mb);

  if (mb.size() == 1 && mb[0].IsEmpty()) {
    mb[0] = Block(nullptr, kPaddingContinue, true);
    return std::move(mb);
  }
  const bool complete = IsCompleteRecord(mb);
  mb = ReshapeMultiBuffer(std::move(mb));
  bool long_padding = ts_.IsTLS;
  const uint8_t final_command = ts_.EnableKyte ? kPaddingDirect : kPaddingEnd;
  for (size_t i = 0; i < mb.size(); ++i) {
    const bool last = i + 1 == mb.size();
    buf::Buffer& b = mb[i];
    if (ts_.IsTLS && b.Len() >= 6 && StartsWith(b.Bytes(), kTlsApplicationDataStart) && complete) {
      if (ts_.EnableKyte) st_.WriterDirectCopy = true;
      // The first piece that opens with a record header ends the padding phase, yet only the last
      // piece carries the final command. If one 8192-byte record is split 4096/4096, the first
      // half gets command 0 here; the second has no header and gets the final command in the last
      // branch, because IsPadding is already false.
      b = Block(&b, last ? final_command : kPaddingContinue, long_padding);
      st_.IsPadding = false;
      long_padding = false;
    } else if (!ts_.IsTLS12orAbove && ts_.NumberOfPacketToFilter <= 1) {
      // No ServerHello has shown up and the count is nearly used up. When only this writer feeds
      // the filter, one buffer per batch, the count falls 7, 6, ... 1 and the seventh buffer
      // closes the padding.
      st_.IsPadding = false;
      b = Block(&b, kPaddingEnd, long_padding);
      break;  // the rest of the batch goes unpadded
    } else {
      b = Block(&b, last && !st_.IsPadding ? final_command : kPaddingContinue, long_padding);
    }
  }
  return std::move(mb);
}

buf::Buffer Unpad(buf::Buffer&& b, const TrafficState& ts, DirectionState& st) {
  if (st.RemainingCommand == -1 && st.RemainingContent == -1 && st.RemainingPadding == -1) {
    if (b.Len() <= 20 || !StartsWith(b.Bytes(), ts.UserUUID)) return std::move(b);
    b.Advance(16);
    st.RemainingCommand = 5;
  }
  buf::Buffer out = buf::Buffer::New();
  while (!b.IsEmpty()) {
    if (st.RemainingCommand > 0) {
      const uint8_t c = b.Bytes()[0];
      b.Advance(1);
      // The case number is how many header bytes are still due: command, content high and low,
      // padding high and low. Bytes 00 00 02 00 01 give command 0, content 2, padding 1. As the
      // counters live in `st`, a header cut between buffers resumes at the right byte.
      switch (st.RemainingCommand) {
        case 5: st.CurrentCommand = c; break;
        case 4: st.RemainingContent = c << 8; break;
        case 3: st.RemainingContent |= c; break;
        case 2: st.RemainingPadding = c << 8; break;
        case 1:
          st.RemainingPadding |= c;
          Debug("Kyte Unpadding new block, content ", st.RemainingContent, " padding ", st.RemainingPadding,
                " command ", st.CurrentCommand);
          break;
      }
      --st.RemainingCommand;
    } else if (st.RemainingContent > 0) {
      const int32_t n = std::min(st.RemainingContent, b.Len());
      (void)out.Write(b.Bytes().first(static_cast<size_t>(n)));
      b.Advance(n);
      st.RemainingContent -= n;
    } else {
      const int32_t n = std::min(st.RemainingPadding, b.Len());
      b.Advance(n);
      st.RemainingPadding -= n;
    }
    // Tested after each step, so a block with no content and no padding ends right after its
    // header. Command 0 expects another header without an ID; any other command resets to -1 and
    // passes the rest through.
    if (st.RemainingCommand <= 0 && st.RemainingContent <= 0 && st.RemainingPadding <= 0) {
      if (st.CurrentCommand == kPaddingContinue) {
        st.RemainingCommand = 5;
      } else {
        st.RemainingCommand = st.RemainingContent = st.RemainingPadding = -1;
        (void)out.Write(b.Bytes());
        b.Clear();
        break;
      }
    }
  }
  return out;
}

buf::MultiBuffer UnpadBatch(buf::MultiBuffer&& mb, TrafficState& ts, DirectionState& st) {
  if (st.ReaderDirectCopy) return std::move(mb);
  if (st.WithinPaddingBuffers || ts.NumberOfPacketToFilter > 0) {
    buf::MultiBuffer out;
    for (auto& b : mb) {
      buf::Buffer u = Unpad(std::move(b), ts, st);
      if (!u.IsEmpty()) out.push_back(std::move(u));
    }
    mb = std::move(out);
    // Must be tested before the command: CurrentCommand may already be 1 or 2 while that block's
    // content is still arriving, and leaving the padding then would pass block bytes on as data.
    if (st.RemainingCommand > 0 || st.RemainingContent > 0 || st.RemainingPadding > 0) {
      st.WithinPaddingBuffers = true;
    } else if (st.CurrentCommand == kPaddingContinue) {
      // Reached when no block has been read yet, as CurrentCommand starts at 0; a finished command
      // 0 block leaves RemainingCommand at 5 and is caught above.
      st.WithinPaddingBuffers = true;
    } else if (st.CurrentCommand == kPaddingEnd) {
      st.WithinPaddingBuffers = false;
    } else if (st.CurrentCommand == kPaddingDirect) {
      st.WithinPaddingBuffers = false;
      st.ReaderDirectCopy = true;
    } else {
      Debug("KyteRead unknown command ", st.CurrentCommand, " ", buf::Len(mb));
    }
  }
  // Comes after unpadding, because the filter looks for record headers at the start of each
  // buffer, where a block header would hide them.
  if (ts.NumberOfPacketToFilter > 0) FilterTls(mb, ts);
  return std::move(mb);
}

}  // namespace kh::vless::vision
