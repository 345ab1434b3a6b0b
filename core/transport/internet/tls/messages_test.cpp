/*
 * Feeds hand-built server handshake messages to the parsers and to the reassembler. Small builders
 * write well-formed bodies with nested length prefixes, and the tests then cut, repeat, misplace
 * or misstate parts of them. Good input is checked field by field; bad input must come back as an
 * error, in several cases with the exact alert the client would send. The tests share only the
 * constant list of offered extensions, so they can run in any order.
 */
#include "core/transport/internet/tls/messages.h"

#include <gtest/gtest.h>

#include "core/transport/internet/tls/testing/mini_server.h"

namespace kh::tls {
namespace {

// Open reserves a length field and Close fills it in once the content is known, so the extension
// lengths match whatever bodies are passed. The random sits at offset 2 and is all zeros, which
// keeps the result an ordinary ServerHello until a test overwrites it.
Bytes ServerHelloBody(std::vector<std::pair<uint16_t, Bytes>> exts) {
  Bytes b;
  Writer w(b);
  w.u16(0x0303);
  w.zeros(32);
  w.u8(32);
  w.zeros(32);
  w.u16(0x1301);
  w.u8(0);
  size_t e = w.Open(2);
  for (auto& [t, body] : exts) {
    w.u16(t);
    size_t l = w.Open(2);
    w.bytes(body);
    w.Close(l);
  }
  w.Close(e);
  return b;
}

const std::vector<uint16_t> kOffered = {ext::SupportedVersions, ext::KeyShare, ext::Alpn};

TEST(MessagesTest, ServerHelloParsesAndEveryTruncationFails) {
  // Group 0x001d and length 0x0020; the resize keeps these four bytes and appends 32 bytes of 9 as
  // the key.
  Bytes ks = {0x00, 0x1d, 0x00, 0x20};
  ks.resize(4 + 32, 9);
  Bytes body = ServerHelloBody({{ext::SupportedVersions, {0x03, 0x04}}, {ext::KeyShare, ks}});
  auto sh = ParseServerHello(body, kOffered);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->selected_version, 0x0304);
  EXPECT_EQ(sh->key_share_group, 0x001d);
  EXPECT_EQ(sh->key_share.size(), 32u);
  EXPECT_FALSE(sh->is_hrr);
  for (size_t n = 0; n < body.size(); ++n) {
    // The sum is 70: version, random, session id length, session id, cipher suite and compression.
    // Each other prefix of the 118-byte body ends inside a field or a length-prefixed block.
    if (n == 2 + 32 + 1 + 32 + 2 + 1) continue;  // a TLS 1.2 ServerHello may end before the extensions
    auto r = ParseServerHello(ByteView(body).first(n), kOffered);
    EXPECT_FALSE(r) << n;
    if (!r) EXPECT_EQ(AlertOf(r.error()), AlertDescription::DecodeError) << n;
  }
}

TEST(MessagesTest, ServerHelloRefusesUnrequestedAndDuplicateExtensions) {
  auto r = ParseServerHello(ServerHelloBody({{ext::SessionTicket, {}}}), kOffered);
  ASSERT_FALSE(r);
  EXPECT_EQ(AlertOf(r.error()), AlertDescription::UnsupportedExtension);
  // The type is offered and the value is valid, so the repetition alone must cause the refusal,
  // with a different alert from the one for an extension that was not offered.
  r = ParseServerHello(ServerHelloBody({{ext::SupportedVersions, {3, 4}}, {ext::SupportedVersions, {3, 4}}}), kOffered);
  ASSERT_FALSE(r);
  EXPECT_EQ(AlertOf(r.error()), AlertDescription::IllegalParameter);
  // A cookie is allowed only in a HelloRetryRequest.
  Bytes hrr = ServerHelloBody({{ext::Cookie, {0, 2, 1, 2}}});
  // The special random is what turns the same layout into a HelloRetryRequest. Cookie is missing
  // from kOffered, yet it must be accepted here, since the server introduces it.
  std::memcpy(hrr.data() + 2, kHelloRetryRequestRandom, 32);
  auto h = ParseServerHello(hrr, kOffered);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->is_hrr);
  EXPECT_EQ(h->cookie, (Bytes{1, 2}));
  EXPECT_FALSE(ParseServerHello(ServerHelloBody({{ext::Cookie, {0, 2, 1, 2}}}), kOffered));
}

TEST(MessagesTest, AlpnMustNameExactlyOneProtocol) {
  // The list length 3 covers one name: its length byte 2 and "h2". The refused inputs are an empty
  // list and a 6-byte list with two names.
  EXPECT_TRUE(ParseServerHello(ServerHelloBody({{ext::Alpn, {0, 3, 2, 'h', '2'}}}), kOffered));
  EXPECT_FALSE(ParseServerHello(ServerHelloBody({{ext::Alpn, {0, 0}}}), kOffered));
  EXPECT_FALSE(ParseServerHello(ServerHelloBody({{ext::Alpn, {0, 6, 2, 'h', '2', 2, 'h', '3'}}}), kOffered));
}

// A TLS 1.3 body with an empty request context and one entry without extensions. For 3000 bytes of
// content it is 1 + 3 + 3 + 3000 + 2 = 3009 bytes long. The content is a counting pattern and not
// real DER, so it suits only the framing checks.
Bytes CertificateBody(size_t der_len) {
  Bytes b;
  Writer w(b);
  w.u8(0);
  size_t list = w.Open(3);
  w.u24(static_cast<uint32_t>(der_len));
  for (size_t i = 0; i < der_len; ++i) w.u8(static_cast<uint8_t>(i));
  w.u16(0);
  w.Close(list);
  return b;
}

// `claimed` is separate from the real size of `plain` so that a test can announce a wrong
// uncompressed length.
Bytes Compressed(uint16_t alg, const Bytes& plain, uint32_t claimed) {
  Bytes b;
  Writer w(b);
  w.u16(alg);
  w.u24(claimed);
  size_t l = w.Open(3);
  w.bytes(testing::CompressCertificateBody(alg, plain));
  w.Close(l);
  return b;
}

TEST(MessagesTest, CompressedCertificateEveryAlgorithmAndTheBound) {
  const std::vector<uint16_t> offered = {1, 2, 3};
  Bytes plain = CertificateBody(3000);
  for (uint16_t alg : {1, 2, 3}) {
    auto out = DecompressCertificate(Compressed(alg, plain, static_cast<uint32_t>(plain.size())), offered, 1 << 16);
    ASSERT_TRUE(out) << alg;
    EXPECT_EQ(*out, plain);
    ASSERT_TRUE(ParseCertificate(*out, true));
    // A claimed length other than the real one fails; so does one over the bound.
    EXPECT_FALSE(DecompressCertificate(Compressed(alg, plain, static_cast<uint32_t>(plain.size() + 1)), offered, 1 << 16))
        << alg;
    EXPECT_FALSE(DecompressCertificate(Compressed(alg, plain, static_cast<uint32_t>(plain.size() - 1)), offered, 1 << 16))
        << alg;
    // The claim is true this time, but 3009 is over the bound of 1000.
    auto big = DecompressCertificate(Compressed(alg, plain, static_cast<uint32_t>(plain.size())), offered, 1000);
    ASSERT_FALSE(big);
    EXPECT_EQ(AlertOf(big.error()), AlertDescription::BadCertificate);
  }
  // An algorithm the client did not offer.
  EXPECT_FALSE(DecompressCertificate(Compressed(1, plain, static_cast<uint32_t>(plain.size())), {2}, 1 << 16));
}

TEST(MessagesTest, ReassemblerAcrossEveryBoundary) {
  Bytes stream;
  for (int m = 0; m < 3; ++m) {
    Bytes body(100 + m * 50, static_cast<uint8_t>(m));
    Writer w(stream);
    w.u8(static_cast<uint8_t>(8 + m));
    w.u24(static_cast<uint32_t>(body.size()));
    w.bytes(body);
  }
  // The stream is 104 + 154 + 204 = 462 bytes. Fragment sizes from 1 to 461 put record boundaries
  // inside headers, inside bodies and exactly between messages.
  for (size_t split = 1; split < stream.size(); ++split) {
    HandshakeReassembler r;
    std::vector<Bytes> got;
    for (size_t off = 0; off < stream.size(); off += split) {
      r.Append(ByteView(stream).subspan(off, std::min(split, stream.size() - off)));
      // One fragment may complete several messages, so Next is called until it gives an empty
      // optional, which means more bytes are needed and is not an error.
      while (true) {
        auto m = r.Next();
        ASSERT_TRUE(m);
        if (!m->has_value()) break;
        got.push_back(std::move(**m));
      }
    }
    ASSERT_EQ(got.size(), 3u) << split;
    EXPECT_EQ(got[2][0], 10);
    EXPECT_FALSE(r.partial());
  }
  HandshakeReassembler r;
  // The header alone announces 0x100000 bytes, above kMaxMessage (262144), and must be refused
  // before any of the body arrives.
  r.Append(Bytes{11, 0x10, 0, 0});  // 1 MiB message announced
  EXPECT_FALSE(r.Next());
}

TEST(MessagesTest, OtherServerMessages) {
  EXPECT_TRUE(ParseCertificateVerify(Bytes{4, 3, 0, 2, 1, 2}));
  EXPECT_FALSE(ParseCertificateVerify(Bytes{4, 3, 0, 0}));
  EXPECT_EQ(*ParseKeyUpdate(Bytes{1}), true);
  EXPECT_FALSE(ParseKeyUpdate(Bytes{2}));
  // Curve type 3, group 29 and a 2-byte key form the six signed bytes in `params`; scheme 0x0403
  // and a 1-byte signature follow.
  auto ske = ParseServerKeyExchange(Bytes{3, 0, 29, 2, 9, 9, 4, 3, 0, 1, 7});
  ASSERT_TRUE(ske);
  EXPECT_EQ(ske->group, 29);
  EXPECT_EQ(ske->params, (Bytes{3, 0, 29, 2, 9, 9}));
  EXPECT_FALSE(ParseServerKeyExchange(Bytes{1, 0, 29, 2, 9, 9, 4, 3, 0, 1, 7}));  // explicit curves
  // Lifetime 256, age_add 1, a 1-byte nonce, a 1-byte ticket and an empty extension block.
  auto nst = ParseNewSessionTicket(Bytes{0, 0, 1, 0, 0, 0, 0, 1, 1, 5, 0, 1, 9, 0, 0}, true);
  ASSERT_TRUE(nst);
  EXPECT_EQ(nst->ticket, (Bytes{9}));
  auto ee = ParseEncryptedExtensions(Bytes{0, 6, 0, 28, 0, 2, 0x10, 0}, {ext::RecordSizeLimit});
  ASSERT_TRUE(ee);
  EXPECT_EQ(ee->record_size_limit, 0x1000);
  // A limit of 10 is below 64, the smallest value the record size limit extension allows.
  EXPECT_FALSE(ParseEncryptedExtensions(Bytes{0, 6, 0, 28, 0, 2, 0, 10}, {ext::RecordSizeLimit}));
  // Key share was offered, but it has no place in EncryptedExtensions, so being offered is not
  // enough.
  EXPECT_FALSE(ParseEncryptedExtensions(Bytes{0, 4, 0, 51, 0, 0}, {ext::KeyShare}));
}

}  // namespace
}  // namespace kh::tls
