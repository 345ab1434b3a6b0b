/*
 * Checks the HTTP, TLS, BitTorrent and uTP sniffers on literal requests, recorded ClientHellos and
 * packets assembled byte by byte. Small builders produce a well-formed message, and a test then
 * bends one field so that a single check decides the outcome. Tables pair each input with either
 * the expected domain or protocol or a piece of the expected error, and the loop below each table
 * picks the assertion from that text. Several tests also feed in prefixes of a message, to hold
 * the sniffers to answering no-clue while too few bytes have arrived.
 */
#include "core/app/dispatcher/sniff/sniff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kh::sniff {
namespace {

// The span only borrows the characters, so the string must outlive it. A literal turned into a
// string_view ends at its first zero byte; input with zeros has to come from a std::string of
// known length.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The path is taken from KH_SOURCE_DIR, or from the working directory when that is unset. A file
// that cannot be opened is a non-fatal failure and gives an empty vector, so callers should assert
// on the size before using it.
std::vector<uint8_t> Fixture(const std::string& name) {
  const char* root = std::getenv("KH_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/core/app/dispatcher/sniff/testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- HTTP

struct HTTPCase {
  std::string_view request;
  std::string_view domain;  // empty: expect `outcome`
  // "no clue" is matched by error identity; other text is searched for inside the error's string.
  std::string_view outcome = {};
};

TEST(SniffHTTP, Table) {
  const HTTPCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com"},
      {"get /x HTTP/1.1\r\nhOsT:   example.com:8080  \r\nAccept: */*\r\n\r\n", "example.com"},
      {"POST /a HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n", "[2001:db8::1]"},
      {"PUT / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "[::1]"},
      {"CONNECT example.org:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n\r\n", "10.0.0.1"},
      {"OPTIONS * HTTP/1.1\nHost: lf-only.example\n\n", "lf-only.example"},
      // Headers after the blank line are body, not headers.
      {"GET / HTTP/1.1\r\n\r\nHost: body.example\r\n", "", "no clue"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", "", "no clue"},
      {"GE", "", "no clue"},
      {"XYZW / HTTP/1.1\r\n", "", "not an HTTP method"},
      {"\x16\x03\x01\x02\x10\x01\x02\x03", "", "not an HTTP method"},
      // Shorter than "delete": undecided, whatever the bytes.
      {"XYZW ", "", "no clue"},
      {"GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", "", "too many colons"},
      {"GET / HTTP/1.1\r\nHost: example.com:99999\r\n\r\n", "", "invalid port"},
  };
  // The request is put in the trace because the rows have no names of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    auto r = SniffHTTP(Bytes(c.request));
    if (!c.domain.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().String();
      EXPECT_EQ(r->Protocol(), "http1");
      EXPECT_EQ(r->Domain(), c.domain);
    } else if (c.outcome == "no clue") {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(IsNoClue(r.error())) << r.error().String();
    } else {
      ASSERT_FALSE(r.ok());
      // Keeps a definite refusal apart from an undecided one, which a caller could answer by
      // waiting for more bytes.
      EXPECT_FALSE(IsNoClue(r.error()));
      EXPECT_NE(r.error().String().find(c.outcome), std::string::npos) << r.error().String();
    }
  }
}

// The expected map shows what is normalised and what is not: header keys are lower-cased and
// values trimmed, while the method keeps the case it was sent in.
TEST(SniffHTTP, StoresHeadersOnlyIntoEmptyAttributes) {
  std::string_view req = "GET /path?q=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent:  t/1 \r\n\r\n";
  Attributes attrs;
  ASSERT_TRUE(SniffHTTP(Bytes(req), &attrs).ok());
  EXPECT_EQ(attrs, (Attributes{{"host", "example.com"},
                               {"user-agent", "t/1"},
                               {":method", "GET"},
                               {":path", "/path?q=1"}}));
  // One entry is enough to switch storing off, yet the sniff itself must still succeed.
  Attributes kept{{"x", "y"}};
  ASSERT_TRUE(SniffHTTP(Bytes(req), &kept).ok());
  EXPECT_EQ(kept, (Attributes{{"x", "y"}}));
}

// ---- TLS

TEST(SniffTLS, RecordedClientHellos) {
  for (const char* name : {"openssl_client_hello.bin", "curl_client_hello.bin"}) {
    SCOPED_TRACE(name);
    auto hello = Fixture(name);
    // Stops here when the fixture is missing, since the loop over prefixes would pass on an empty
    // vector without testing anything.
    ASSERT_GT(hello.size(), 5u);
    auto r = SniffTLS(hello);
    ASSERT_TRUE(r.ok()) << r.error().String();
    EXPECT_EQ(r->Protocol(), "tls");
    EXPECT_EQ(r->Domain(), "www.example.test");
    // Every shorter prefix is undecided: the record is not complete yet.
    for (size_t n = 0; n < hello.size(); ++n) {
      auto p = SniffTLS(std::span(hello).first(n));
      ASSERT_FALSE(p.ok()) << n;
      ASSERT_TRUE(IsNoClue(p.error())) << n << ": " << p.error().String();
    }
    // Trailing bytes after the record do not matter.
    hello.push_back(0x17);
    // The extra byte lies outside the length given in the record header, so it must not reach the
    // ClientHello parser, which would see it as a length mismatch.
    EXPECT_TRUE(SniffTLS(hello).ok());
  }
}

// Builds a TLS record holding a ClientHello with the given extensions block contents.
std::vector<uint8_t> Hello(const std::vector<uint8_t>& extensions, uint8_t sid_len = 0) {
  // The message is built from the inside out, as each outer header needs the size of what it
  // wraps: the body first, then the handshake header, then the record header.
  std::vector<uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0xaa);  // random
  body.push_back(sid_len);
  // The id is as long as its length byte says even for values above the limit, so such a hello
  // stays consistent and fails on the limit alone.
  body.insert(body.end(), sid_len, 0x55);
  body.insert(body.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00});  // one suite, null compression
  body.push_back(static_cast<uint8_t>(extensions.size() >> 8));
  body.push_back(static_cast<uint8_t>(extensions.size()));
  body.insert(body.end(), extensions.begin(), extensions.end());
  // The top byte of the 24-bit length is fixed at zero, so the body has to stay below 65536 bytes.
  std::vector<uint8_t> hs = {0x01, 0x00, static_cast<uint8_t>(body.size() >> 8),
                             static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {0x16, 0x03, 0x01, static_cast<uint8_t>(hs.size() >> 8),
                              static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Three nested lengths are derived from the name. For "a.example", 9 bytes, the entry is 3 + 9 =
// 12, which is also the list length, and the extension length is 14; with its 4-byte header the
// whole extension takes 18 bytes.
std::vector<uint8_t> SNI(std::string_view name, uint8_t name_type = 0) {
  const size_t entry = 3 + name.size();
  std::vector<uint8_t> e = {0x00, 0x00, static_cast<uint8_t>((entry + 2) >> 8),
                            static_cast<uint8_t>(entry + 2), static_cast<uint8_t>(entry >> 8),
                            static_cast<uint8_t>(entry), name_type,
                            static_cast<uint8_t>(name.size() >> 8),
                            static_cast<uint8_t>(name.size())};
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

TEST(SniffTLS, Outcomes) {
  std::vector<uint8_t> other_ext = {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04};
  auto with_other = other_ext;
  auto sni = SNI("a.example");
  with_other.insert(with_other.end(), sni.begin(), sni.end());
  // 33 is one above the longest session id the parser accepts.
  auto bad_sid = Hello(SNI("a.example"), 33);
  auto not_hs = Hello(SNI("a.example"));
  not_hs[0] = 0x17;
  auto server_hello = Hello(SNI("a.example"));
  // Index 5 is the first byte after the record header, the handshake type.
  server_hello[5] = 0x02;
  auto odd_suites = Hello(SNI("a.example"));
  // The offset is 5 for the record header, 4 for the handshake header, then 2 + 32 + 1 for
  // version, random and the empty session id, plus 1 for the low byte. It holds only while the
  // session id is empty.
  odd_suites[5 + 4 + 36] = 0x03;  // cipher-suite length low byte
  auto long_ext = Hello(SNI("a.example"));
  // Steps past the suite length, the one suite and the compression bytes to the low byte of the
  // extensions length, which goes from 18 to 19.
  long_ext[5 + 4 + 35 + 2 + 2 + 2 + 1] += 1;  // extensions length no longer fits what is left

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    // Any text with a '.' in it is taken as a domain, so an expected error must be written without
    // one.
    std::string_view want;  // domain, or an outcome
  } cases[] = {
      {"server name", Hello(SNI("a.example")), "a.example"},
      {"after another extension", Hello(with_other), "a.example"},
      {"no server name", Hello(other_ext), "not TLS header"},
      {"non-host name type", Hello(SNI("a.example", 1)), "not TLS header"},
      {"name with blank", Hello(SNI("a example")), "need more data"},
      {"name ending in dot", Hello(SNI("a.example.")), "not client hello"},
      {"session id too long", bad_sid, "not client hello"},
      {"not a handshake record", not_hs, "not TLS header"},
      {"not a client hello", server_hello, "not client hello"},
      {"odd cipher suite length", odd_suites, "not client hello"},
      {"extensions length mismatch", long_ext, "not client hello"},
      {"short record", {0x16, 0x03, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00}, "no clue"},
  };
  // The "short record" row is complete by its own length of 3, so its no-clue comes from the
  // ClientHello parser's minimum size and not from the record check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = SniffTLS(c.data);
    if (c.want == "need more data") {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(IsNeedMoreData(r.error())) << r.error().String();
      EXPECT_EQ(r.error().String(), "protocol matches, but need more data to complete sniffing");
    } else if (c.want == "no clue") {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(IsNoClue(r.error())) << r.error().String();
    } else if (c.want.find('.') != std::string_view::npos) {
      ASSERT_TRUE(r.ok()) << r.error().String();
      EXPECT_EQ(r->Domain(), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().String().find(c.want), std::string::npos) << r.error().String();
    }
  }
}

// ---- BitTorrent and uTP

TEST(SniffBitTorrent, Handshake) {
  // The literal is split after \x13 because 'B' is a hex digit and would be read as part of the
  // escape. The zero bytes need the counted constructor.
  std::string hs = "\x13" "BitTorrent protocol" + std::string(8, '\0') + std::string(40, 'h');
  auto r = SniffBitTorrent(Bytes(hs));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Protocol(), "bittorrent");
  EXPECT_EQ(r->Domain(), "");
  for (size_t n = 0; n < 20; ++n) EXPECT_TRUE(IsNoClue(SniffBitTorrent(Bytes(hs).first(n)).error()));
  // The length byte and the tag are spoiled one at a time, so each has to cause a refusal by
  // itself.
  hs[0] = 18;
  EXPECT_EQ(SniffBitTorrent(Bytes(hs)).error().String(), "app/dispatcher: not bittorrent header");
  hs[0] = 19;
  hs[5] = 'x';
  EXPECT_FALSE(SniffBitTorrent(Bytes(hs)).ok());
}

constexpr int64_t kNow = 1'765'000'000'000'000;  // a Unix time in microseconds

// A uTP header: type/version, extension, connection id, timestamp, then the rest zeroed.
std::vector<uint8_t> UTP(uint8_t type_ver, std::vector<uint8_t> ext_chain, uint32_t ts) {
  // ext_chain begins with the header's own extension byte, so it must hold at least that one. With
  // {0x00} the fields come to 8 bytes and the 12 zeros make the minimum of 20; a chain of 7 bytes
  // gives 26.
  std::vector<uint8_t> p = {type_ver};
  p.insert(p.end(), ext_chain.begin(), ext_chain.end());
  p.insert(p.end(), {0x12, 0x34});
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(ts >> s));
  p.resize(std::max<size_t>(p.size() + 12, 20), 0);
  return p;
}

TEST(SniffUTP, Layouts) {
  // The conversion keeps the low 32 bits, which is what a sender's wrapped timestamp would hold at
  // kNow.
  const uint32_t ts = static_cast<uint32_t>(kNow);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::string_view want;
  } cases[] = {
      {"syn, no extension", UTP(0x41, {0x00}, ts), "bittorrent"},
      {"data, no extension", UTP(0x01, {0x00}, ts), "bittorrent"},
      {"extension chain", UTP(0x21, {0x01, 0x01, 0x02, 0xaa, 0xbb, 0x00, 0x00}, ts), "bittorrent"},
      {"type 5", UTP(0x51, {0x00}, ts), "not bittorrent header"},
      {"version 2", UTP(0x42, {0x00}, ts), "not bittorrent header"},
      {"first extension 2", UTP(0x41, {0x02}, ts), "not bittorrent header"},
      {"chained extension 3", UTP(0x41, {0x01, 0x03, 0x00}, ts), "not bittorrent header"},
      {"chain runs out", [] {
         std::vector<uint8_t> p = {0x41, 0x01, 0x01, 0xff};
         p.resize(20, 0x00);
         return p;
       }(), "no clue"},
  };
  // The "chain runs out" row announces 255 bytes of extension data with 16 left, which is
  // undecided and not an error, since the rest might still follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = SniffUTP(c.data, kNow);
    if (c.want == "bittorrent") {
      ASSERT_TRUE(r.ok()) << r.error().String();
      EXPECT_EQ(r->Protocol(), "bittorrent");
      EXPECT_EQ(r->Domain(), "");
    } else if (c.want == "no clue") {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(IsNoClue(r.error())) << r.error().String();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().String(), "app/dispatcher: " + std::string(c.want));
    }
    // Holds for the refused rows too, because the sniffer checks the size before it looks at type,
    // version or extension.
    for (size_t n = 0; n < 20 && n < c.data.size(); ++n)
      EXPECT_TRUE(IsNoClue(SniffUTP(std::span(c.data).first(n), kNow).error())) << n;
  }
}

// The low 32 bits of kNow are 369577984. Of these values only 0xffffffff starts more than half a
// window ahead and is moved back, ending 369577985 µs before now; the others are used where they
// first fall.
TEST(SniffUTP, TimestampIsReadAgainstTheNearestWindow) {
  // The 32-bit timestamp wraps every 2^32 µs; any value lies within half a window of now.
  for (uint32_t ts : {0u, 1u, 0x7fffffffu, 0x80000000u, 0xffffffffu,
                      static_cast<uint32_t>(kNow)})
    EXPECT_TRUE(UTPTimestampPlausible(ts, kNow)) << ts;
}

}  // namespace
}  // namespace kh::sniff
