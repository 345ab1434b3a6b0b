// Subkeys checked against the b3sum tool: b3sum --derive-key "shadowsocks 2022 session subkey"
// --raw -l N over key || salt.
#include "core/proxy/shadowsocks/ss2022.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/common/testing/run.h"
#include "core/proxy/vless/testing.h"

namespace kh::shadowsocks_2022 {
namespace {

using vless::testing::ToHex;

// Consecutive byte values. Keys and salts start at different values, so a subkey computed over
// salt || key would not match the expected digest.
std::vector<uint8_t> Range(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// Covers both key sizes; the output is as long as the key, 16 bytes in the first case and 32 in
// the second.
TEST(Shadowsocks2022, SessionSubkeyIsBlake3KeyDerivation) {
  EXPECT_EQ(ToHex(SessionSubkey(Range(0, 16), Range(100, 16))), "7e504e78da28b14d4fb48f08430baf79");
  EXPECT_EQ(ToHex(SessionSubkey(Range(0, 32), Range(100, 32))),
            "1cb1daec0bd7d02d913a22b60d39e518259adb8f0b63c445b8a5e04a8e52bf65");
}

TEST(Shadowsocks2022, Keys) {
  struct Case {
    Method method;
    std::string_view text;
    std::string want;  // hexadecimal key or error text
  };
  // The same 16-byte text is accepted for AES-128 and refused for ChaCha20, so the size check
  // depends on the method. "not base64!" has 11 characters and already fails the multiple-of-four
  // test.
  const Case cases[] = {
      {Method::AES_128_GCM, "AAECAwQFBgcICQoLDA0ODw==", "000102030405060708090a0b0c0d0e0f"},
      {Method::AES_256_GCM, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", ToHex(Range(0, 32))},
      {Method::CHACHA20_POLY1305, "AAECAwQFBgcICQoLDA0ODw==", "the key must be 32 bytes, not 16"},
      {Method::AES_128_GCM, "", "missing psk"},
      {Method::AES_128_GCM, "not base64!", "the key is not Base64"},
      {Method::AES_128_GCM, "AAECAwQFBgcICQoLDA0ODw==:AAECAwQFBgcICQoLDA0ODw==", "several keys"},
  };
  for (const auto& c : cases) {
    auto k = DecodeKey(c.method, c.text);
    if (k) {
      EXPECT_EQ(ToHex(*k), c.want) << c.text;
    } else {
      // A substring is enough, as the error text also carries the component name in front.
      EXPECT_NE(k.error().String().find(c.want), std::string::npos) << c.text << ": " << k.error().String();
    }
  }
  EXPECT_TRUE(MethodOf("2022-blake3-chacha20-poly1305").ok());
  EXPECT_EQ(MethodOf("2022-blake3-aes-192-gcm").error().String(), "proxy/shadowsocks_2022: unknown method 2022-blake3-aes-192-gcm");
}

// The request as a server reads it: salt, the fixed header (type 0, the time, the variable
// header's length), the variable header (address, padding of 1..900 bytes), then chunks.
TEST(Shadowsocks2022, RequestHeadersAsTheServerReadsThem) {
  for (Method m : {Method::AES_128_GCM, Method::AES_256_GCM, Method::CHACHA20_POLY1305}) {
    const auto key = Range(7, KeySize(m));
    vless::testing::RecordWriter rec;
    // A fixed time works here because NewRequestStream only writes it into the header and compares
    // it with no clock.
    const int64_t now = 1766000000;
    auto rs = NewRequestStream(rec, m, key, net::TCPDestination(net::ParseAddress("10.0.0.1"), 80), now);
    ASSERT_TRUE(rs.ok()) << rs.error().String();
    // The headers leave with the first write, so without this one the recorder would have nothing
    // to check.
    ASSERT_TRUE(kh::testing::RunTask(rs->writer->WriteMultiBuffer(vless::testing::Buffers({"GET"}))).ok());
    std::string all = rec.All();
    std::vector<uint8_t> bytes(all.begin(), all.end());
    const size_t ks = KeySize(m);
    ASSERT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + ks), rs->salt);
    auto type = m == Method::CHACHA20_POLY1305 ? shadowsocks::CipherType::CHACHA20_POLY1305
                : m == Method::AES_128_GCM     ? shadowsocks::CipherType::AES_128_GCM
                                               : shadowsocks::CipherType::AES_256_GCM;
    // One cipher opens all the parts, since its nonce advances with each Open; the calls below
    // must follow the order of sealing: fixed header, variable header, chunk length, payload.
    auto aead = shadowsocks::Aead::New(type, SessionSubkey(key, rs->salt));
    ASSERT_TRUE(aead.ok());
    std::array<uint8_t, 11> fixed{};
    // 27 is the 11-byte fixed header plus its 16-byte tag.
    ASSERT_TRUE((*aead)->Open(fixed, std::span(bytes).subspan(ks, 27)).ok());
    EXPECT_EQ(fixed[0], 0);
    EXPECT_EQ(ToHex(std::span(fixed).subspan(1, 8)), "0000000069430580");  // 1766000000
    const size_t varLen = fixed[9] << 8 | fixed[10];
    std::vector<uint8_t> var(varLen);
    ASSERT_TRUE((*aead)->Open(var, std::span(bytes).subspan(ks + 27, varLen + 16)).ok());
    EXPECT_EQ(ToHex(std::span(var).first(7)), "010a0000010050");
    const size_t padding = var[7] << 8 | var[8];
    EXPECT_GE(padding, 1u);
    EXPECT_LE(padding, 900u);
    EXPECT_EQ(varLen, 7 + 2 + padding);
    // The payload follows as an ordinary chunk.
    const size_t at = ks + 27 + varLen + 16;
    std::array<uint8_t, 2> len{};
    // A chunk is two seals: 2 + 16 = 18 bytes for the length, then 3 + 16 = 19 for "GET".
    ASSERT_TRUE((*aead)->Open(len, std::span(bytes).subspan(at, 18)).ok());
    EXPECT_EQ(len[1], 3);
    std::array<uint8_t, 3> payload{};
    ASSERT_TRUE((*aead)->Open(payload, std::span(bytes).subspan(at + 18, 19)).ok());
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "GET");
    EXPECT_EQ(bytes.size(), at + 18 + 19);
  }
}

// A datagram the client sealed does not open as a server's: its type is 0 and its session the
// client's own; a tampered one does not open at all.
TEST(Shadowsocks2022, DatagramChecks) {
  for (Method m : {Method::AES_128_GCM, Method::AES_256_GCM, Method::CHACHA20_POLY1305}) {
    UdpSession s(m, Range(3, KeySize(m)));
    // Address and payload make the client's datagram long enough for Open's minimum: 55 bytes
    // against 51 for AES, 79 against 75 for ChaCha20. A much shorter payload would end in "packet
    // too short" instead.
    const std::string payload = "query";
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    auto p = s.Seal(net::UDPDestination(net::ParseAddress("1.2.3.4"), 53),
                    std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), now);
    ASSERT_TRUE(p.ok());
    // Open decrypts in place, so the second check needs bytes that the first has not touched.
    buf::Buffer copy = buf::Buffer::New();
    (void)copy.Write(p->Bytes());
    // Both directions derive the cipher alike from the key and the session ID, so decryption
    // succeeds and the type byte is what stops the datagram.
    auto own = s.Open(*p, now);
    ASSERT_FALSE(own.ok());
    EXPECT_NE(own.error().String().find("unexpected packet type: 0"), std::string::npos) << own.error().String();
    // The last byte belongs to the tag. With AES the separate header still decrypts to the right
    // session ID, so it is the seal of the body that fails.
    copy.Bytes()[copy.Len() - 1] ^= 1;
    auto bad = s.Open(copy, now);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().String().find("failed to open packet"), std::string::npos) << bad.error().String();
    p->Release();
    copy.Release();
  }
}

}  // namespace
}  // namespace kh::shadowsocks_2022
