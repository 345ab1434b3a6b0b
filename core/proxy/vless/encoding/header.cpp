// The synchronous half of the codec: addons, header bytes, response parsing, UDP frames.
#include "core/proxy/vless/encoding/encoding.h"

#include "core/proxy/vless/encoding/address.h"

namespace kh::vless::encoding {

namespace {

// A tag is the field number shifted left by 3, plus the wire type: 1 * 8 + 2 = 0x0A, and 2 * 8 + 2
// = 0x12 for the seed.
constexpr uint8_t kFlowTag = 0x0A;  // field 1, length-delimited
constexpr uint8_t kSeedTag = 0x12;  // field 2, length-delimited

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// AC 02, and a length of 16 is the single byte 10.
void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// A varint at the front of `in`; false when it is cut short or longer than ten bytes.
bool ReadVarint(std::span<const uint8_t> in, size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= in.size()) return false;
    uint8_t b = in[pos++];
    // Nine bytes have supplied 63 bits, so the tenth may add only one. Anything above 1 would
    // overflow the value or announce an eleventh byte.
    if (shift == 63 && b > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

Error ReadFailure(std::string_view what, const Error& cause) { return Error::New(kCaller, what).Base(cause); }

}  // namespace

Result<void> CheckResponseVersion(uint8_t actual, const RequestHeader& request) {
  if (actual != request.Version) {
    // The casts make the versions print as numbers; a uint8_t would commonly be taken for a
    // character.
    return Error::New(kCaller, "unexpected response version. Expecting ", static_cast<int>(request.Version),
                      " but actually ", static_cast<int>(actual));
  }
  return {};
}

Addons RequestAddons(std::string_view flow) {
  Addons a;
  if (flow == kFlowVision || flow == kFlowVisionUdp443) a.Flow = std::string(kFlowVision);
  return a;
}

// Flow is written before Seed, in field order, so equal addons give equal bytes. Two empty fields
// give no bytes at all, which the header sends as length 0.
std::vector<uint8_t> MarshalAddons(const Addons& a) {
  std::vector<uint8_t> out;
  if (!a.Flow.empty()) {
    out.push_back(kFlowTag);
    AppendVarint(out, a.Flow.size());
    out.insert(out.end(), a.Flow.begin(), a.Flow.end());
  }
  if (!a.Seed.empty()) {
    out.push_back(kSeedTag);
    AppendVarint(out, a.Seed.size());
    out.insert(out.end(), a.Seed.begin(), a.Seed.end());
  }
  return out;
}

Result<Addons> UnmarshalAddons(std::span<const uint8_t> in) {
  const Error bad = Error::New(kCaller, "failed to unmarshal addons protobuf value");
  Addons a;
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t key = 0;
    if (!ReadVarint(in, pos, key)) return bad;
    // The low three bits are the wire type and the rest the field number: key 0x12 gives field 2,
    // wire type 2.
    const uint64_t field = key >> 3;
    const unsigned wire = key & 7;
    if (field == 0) return bad;
    switch (wire) {
      case 0: {  // varint
        uint64_t ignored = 0;
        // Flow and Seed are valid only as length-delimited fields, so the same numbers with
        // another wire type fail instead of being skipped.
        if (!ReadVarint(in, pos, ignored) || field == 1 || field == 2) return bad;
        break;
      }
      case 1:  // 64-bit
      case 5: {  // 32-bit
        const size_t n = wire == 1 ? 8 : 4;
        if (in.size() - pos < n || field == 1 || field == 2) return bad;
        pos += n;
        break;
      }
      case 2: {  // length-delimited
        uint64_t len = 0;
        // The length is compared with what remains while still 64 bits wide. Adding it to `pos` or
        // narrowing it first could wrap and let a huge length pass.
        if (!ReadVarint(in, pos, len) || len > in.size() - pos) return bad;
        auto value = in.subspan(pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        // A repeated field replaces the earlier value, so the last occurrence counts.
        if (field == 1) a.Flow.assign(value.begin(), value.end());
        if (field == 2) a.Seed.assign(value.begin(), value.end());
        break;
      }
      default:  // groups and reserved wire types
        return bad;
    }
  }
  return a;
}

// Fields are appended as they are checked, so a failure leaves a partial header in `b`, and the
// caller must not send it.
Result<void> AppendRequestHeader(buf::Buffer& b, const RequestHeader& request, const Addons& addons) {
  KH_TRY(b.WriteByte(request.Version));
  KH_TRY(b.Write(request.User));
  auto encoded = MarshalAddons(addons);
  // The length goes out as one byte. The check has to come before the cast below, which would turn
  // 256 into 0.
  if (encoded.size() > 255) {
    return Error::New(kCaller, "failed to encode request header addons")
        .Base(Error::New(kCaller, "failed to marshal addons protobuf value"));
  }
  KH_TRY(b.WriteByte(static_cast<uint8_t>(encoded.size())));
  KH_TRY(b.Write(encoded));
  KH_TRY(b.WriteByte(static_cast<uint8_t>(request.Command)));
  if (request.Command == RequestCommand::TCP || request.Command == RequestCommand::UDP) {
    if (auto r = WriteAddressPort(b, request.Address, request.Port); !r) {
      return Error::New(kCaller, "failed to write request address and port").Base(r.error());
    }
  }
  return {};
}

Result<ParsedResponse> ParseResponseHeader(std::span<const uint8_t> in, const RequestHeader& request) {
  // The checks follow the order on the wire, so a wrong version is reported even when nothing
  // comes after it.
  if (in.empty()) return ReadFailure("failed to read response version", ErrEOF());
  KH_TRY(CheckResponseVersion(in[0], request));
  if (in.size() < 2) return ReadFailure("failed to read addons protobuf length", ErrEOF());
  const size_t len = in[1];
  // At least two bytes are known to be present here, so the subtraction cannot wrap.
  if (in.size() - 2 < len) return ReadFailure("failed to read addons protobuf value", ErrEOF());
  auto addons = UnmarshalAddons(in.subspan(2, len));
  if (!addons) return addons.error();
  // Two fixed bytes plus the addons: a response with the 18-byte flow addons uses 20.
  return ParsedResponse{std::move(*addons), 2 + len};
}

// Plain UDP framing --------------------------------------------------------------------------

buf::MultiBuffer FrameLengthPackets(buf::MultiBuffer&& mb) {
  buf::MultiBuffer out;
  for (auto& b : mb) {
    const int32_t n = b.Len();
    // With the 8192-byte buffer the limit is 8190 bytes of data. It also guarantees that the
    // writes below fit and that the length fits 16 bits.
    if (n == 0 || n + 2 > buf::Size) continue;
    buf::Buffer f = buf::Buffer::New();
    AppendUint16(f, static_cast<uint16_t>(n));
    (void)f.Write(b.Bytes());
    out.push_back(std::move(f));
  }
  // The datagrams have been copied into their frames, so the input buffers can be given back.
  mb = buf::ReleaseMulti(std::move(mb));
  return out;
}


}  // namespace kh::vless::encoding
