/*
 * Writes and reads the Trojan wire format. Outgoing datagrams become frames in PacketWriter, which
 * passes them to the writer below; a ConnWriter there puts the request header before the first
 * data. Incoming frames are read by PacketReader, field by field and in wire order, with
 * ReadAddressPort taking the first part. The reads must consume each frame exactly, since the next
 * one starts right behind it.
 */
#include "core/proxy/trojan/protocol.h"

#include <openssl/evp.h>

#include <array>

#include "core/proxy/trojan/config.h"
#include "core/proxy/vless/encoding/encoding.h"

namespace kh::trojan {

namespace {

void AppendCrlf(buf::Buffer& b) {
  auto p = b.Extend(2);
  p[0] = '\r';
  p[1] = '\n';
}

}  // namespace

// SHA-224 gives 28 bytes and each becomes two digits, high half first, hence 56 characters: 0xd1
// gives 13 and 1, so "d1".
std::string HexSha224(std::string_view password) {
  std::array<uint8_t, 28> digest{};
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), digest.data(), &n, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(56);
  for (uint8_t c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// For example.com:443 over TCP this appends 56 + 2 + 1 + 15 + 2 = 76 bytes, where 15 is type,
// length, 11 characters and port. On an error b may already hold the key and command, so the
// caller has to discard it, as ConnWriter does.
Result<void> AppendHeader(buf::Buffer& b, std::string_view key, const net::Destination& target) {
  KH_TRY(b.WriteString(key));
  AppendCrlf(b);
  KH_TRY(b.WriteByte(target.network == net::Network::UDP ? kCommandUDP : kCommandTCP));
  KH_TRY(vless::encoding::WriteAddressPort(b, target.address, target.port, kAddressLayout));
  AppendCrlf(b);
  return {};
}

Task<Result<void>> ConnWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (!headerSent_) {
    buf::Buffer header = buf::Buffer::New();
    if (auto r = AppendHeader(header, key_, target_); !r) {
      header.Release();
      (void)buf::ReleaseMulti(std::move(mb));
      co_return Error::New(kComponent, "failed to write request header").Base(r.error());
    }
    buf::MultiBuffer out;
    // The header is pushed even when mb is empty, which is how the client sends it without any
    // payload.
    out.push_back(std::move(header));
    for (auto& b : mb) {
      if (b.IsEmpty()) b.Release();
      else out.push_back(std::move(b));
    }
    mb.clear();
    if (auto r = co_await w_.WriteMultiBuffer(std::move(out)); !r)
      co_return Error::New(kComponent, "failed to write request header").Base(r.error());
    headerSent_ = true;
    co_return Ok();
  }
  buf::MultiBuffer out;
  for (auto& b : mb) {
    if (b.IsEmpty()) b.Release();
    else out.push_back(std::move(b));
  }
  mb.clear();
  // Once the header has gone, a batch of nothing but empty blocks causes no write.
  if (out.empty()) co_return Ok();
  co_return co_await w_.WriteMultiBuffer(std::move(out));
}

Task<Result<void>> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  for (size_t i = 0; i < mb.size(); ++i) {
    buf::Buffer& b = mb[i];
    // dest may refer into b, so b is released only after the frame has been built.
    const net::Destination& dest = b.UDP() ? *b.UDP() : target_;
    buf::Buffer frame = buf::Buffer::New();
    auto addr = vless::encoding::WriteAddressPort(frame, dest.address, dest.port, kAddressLayout);
    Result<void> fits = addr;
    // The 4 covers the two length bytes and CR LF. For an IPv4 destination the address block takes
    // 1 + 4 + 2 = 7 bytes, so a buffer of 8192 leaves room for a payload of at most 8181.
    if (fits && frame.Available() < 4 + b.Len()) fits = Error::New(kComponent, "buffer is full");
    if (!fits) {
      // Frames already built for earlier datagrams of this batch are released unsent as well.
      frame.Release();
      (void)buf::ReleaseMulti(std::move(mb));
      (void)buf::ReleaseMulti(std::move(out));
      co_return fits.error();
    }
    // The room check above keeps the length below 8192, so the cast to 16 bits loses nothing and
    // the payload fits.
    vless::encoding::AppendUint16(frame, static_cast<uint16_t>(b.Len()));
    AppendCrlf(frame);
    (void)frame.Write(b.Bytes());
    b.Release();
    out.push_back(std::move(frame));
  }
  mb.clear();
  if (out.empty()) co_return Ok();
  co_return co_await w_.WriteMultiBuffer(std::move(out));
}

Task<Result<vless::encoding::ParsedAddressPort>> ReadAddressPort(buf::BufferedReader& r) {
  // Type, then the address (a length byte first for a domain), then the port: at most 1 + 1 +
  // 255 + 2 bytes, collected and parsed by the shared codec.
  std::array<uint8_t, 259> block{};
  auto type = co_await r.ReadByte();
  if (!type) co_return type.error();
  block[0] = *type;
  size_t n = 1;
  size_t rest = 0;
  if (*type == kAddressLayout.ipv4) {
    rest = 4 + 2;
  } else if (*type == kAddressLayout.ipv6) {
    rest = 16 + 2;
  } else if (*type == kAddressLayout.domain) {
    auto len = co_await r.ReadByte();
    if (!len) co_return len.error();
    // The length byte is stored too, since the parser expects the block as it was on the wire. For
    // "a.b" it is 3, rest is 5 with the port, and the whole block has 7 bytes.
    block[n++] = *len;
    rest = *len + 2u;
  } else {
    // With an unknown type the size of the address is unknown too, so nothing further can be read.
    co_return Error::New(vless::encoding::kCaller, "unknown address type: ", int(*type));
  }
  if (auto f = co_await vless::encoding::ReadFull(r, std::span<uint8_t>(block.data() + n, rest)); !f) co_return f.error();
  co_return vless::encoding::ParseAddressPort(std::span<const uint8_t>(block.data(), n + rest), kAddressLayout);
}

Task<Result<buf::MultiBuffer>> PacketReader::ReadMultiBuffer() {
  auto ap = co_await ReadAddressPort(r_);
  if (!ap) co_return Error::New(kComponent, "failed to read address and port").Base(ap.error());
  std::array<uint8_t, 4> lenCrlf{};
  if (auto f = co_await vless::encoding::ReadFull(r_, std::span<uint8_t>(lenCrlf.data(), 2)); !f)
    co_return Error::New(kComponent, "failed to read payload length").Base(f.error());
  // The high byte comes first: 0x01 0x2c gives 256 + 44 = 300.
  const int32_t length = (lenCrlf[0] << 8) | lenCrlf[1];
  // This limit has to be checked before Extend below, which takes the whole payload into one
  // buffer.
  if (length > kMaxPayload) co_return Error::New(kComponent, "oversize payload");
  if (auto f = co_await vless::encoding::ReadFull(r_, std::span<uint8_t>(lenCrlf.data() + 2, 2)); !f)
    co_return Error::New(kComponent, "failed to read crlf").Base(f.error());
  buf::MultiBuffer mb;
  // The frame is fully consumed at this point, so the next call starts at the following one; the
  // empty batch does not mean the end of the stream.
  if (length == 0) co_return mb;
  const net::Destination source = net::UDPDestination(ap->address, ap->port);
  buf::Buffer b = buf::Buffer::New();
  if (auto f = co_await vless::encoding::ReadFull(r_, b.Extend(length)); !f) {
    // b has not joined mb yet, so it has to be released here.
    b.Release();
    co_return Error::New(kComponent, "failed to read payload").Base(f.error());
  }
  b.SetUDP(source);
  mb.push_back(std::move(b));
  co_return mb;
}

}  // namespace kh::trojan
