// The engine's "chrome" and "firefox" hellos against the hellos captured from Debian's chromium
// and firefox-esr (testdata/hellos, made by tools/tls_capture), compared in normal form.
#include "core/transport/internet/tls/shapes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/crypto.h"
#include "core/transport/internet/tls/hello_normal.h"

namespace kh::tls {
namespace {

std::filesystem::path TestData() {
  const char* src = std::getenv("KH_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "core/transport/internet/tls/testdata/hellos";
}

Bytes BuildHello(const Shape& shape, const std::string& name = "capture.keelhaven.test") {
  auto rnd = HelloRandomness::Draw(shape);
  HelloParams p;
  Bytes random(32, 1), sid(shape.session_id_length, 2);
  p.random = random;
  p.session_id = sid;
  p.server_name = name;
  // The engine's own key shares, so that the normal form sees how it draws their keys.
  std::vector<KeyShare> keys = std::move(*GenerateKeyShares(shape));
  size_t i = 0;
  for (uint16_t g : shape.KeyShareGroups()) {
    if (g == kGrease) p.key_shares.push_back({kGrease, {}});
    else p.key_shares.push_back({g, keys[i++].public_key()});
  }
  auto h = BuildClientHello(shape, *rnd, p);
  EXPECT_TRUE(h);
  return *h;
}

std::vector<std::filesystem::path> Captures(const std::string& browser) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(TestData()))
    if (e.path().filename().string().rfind(browser + "-", 0) == 0 && e.path().extension() == ".hex")
      out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// `key_reuse` names how the browser draws the X25519 keys of its hybrid and x25519 shares; the
// normal form carries it, so the comparison covers it.
void ExpectSameNormalForm(const std::string& browser, const Shape& shape, const std::string& key_reuse) {
  auto captures = Captures(browser);
  ASSERT_GE(captures.size(), 3u) << browser;
  std::string engine = *NormalForm(BuildHello(shape));
  EXPECT_NE(engine.find(key_reuse), std::string::npos) << engine;
  for (const auto& path : captures) {
    auto captured = ReadHexFile(path.string());
    ASSERT_TRUE(captured) << path;
    auto form = NormalForm(*captured);
    ASSERT_TRUE(form) << path << ": " << form.error().String();
    EXPECT_EQ(engine, *form) << path;
  }
}

TEST(ShapesTest, ChromeMatchesCapturedChromium) {
  ExpectSameNormalForm("chromium", *ChromeShape(), " x25519_reused=no\n");
}
TEST(ShapesTest, FirefoxMatchesCapturedFirefox) {
  ExpectSameNormalForm("firefox", *FirefoxShape(), " x25519_reused=yes\n");
}

TEST(ShapesTest, CapturedVersionsAreRecorded) {
  for (const char* b : {"chromium", "firefox"}) {
    std::ifstream f(TestData() / (std::string(b) + ".version"));
    std::string line;
    ASSERT_TRUE(std::getline(f, line)) << b;
    EXPECT_FALSE(line.empty());
  }
}

// Chrome permutes its extensions per connection, keeps GREASE first and last, and draws the
// ECH GREASE payload length from 144..240 in steps of 32.
TEST(ShapesTest, ChromePermutesLikeTheBrowser) {
  std::set<std::vector<uint16_t>> orders;
  std::set<size_t> ech_lengths;
  for (int i = 0; i < 40; ++i) {
    auto h = ParseClientHello(BuildHello(*ChromeShape()));
    ASSERT_TRUE(h);
    std::vector<uint16_t> order;
    for (const auto& e : h->extensions) order.push_back(e.type);
    EXPECT_TRUE(IsGrease(order.front()));
    EXPECT_TRUE(IsGrease(order.back()));
    EXPECT_NE(order.front(), order.back());
    orders.insert(order);
    ech_lengths.insert(h->Find(ext::EncryptedClientHello)->body.size());
  }
  EXPECT_GT(orders.size(), 30u);
  for (size_t n : ech_lengths) EXPECT_TRUE(n == 186 || n == 218 || n == 250 || n == 282) << n;
}

// The ECH GREASE AEAD: Chrome always AES-128-GCM, Firefox AES-128-GCM or ChaCha20-Poly1305.
std::set<uint16_t> EchAeads(const Shape& s) {
  std::set<uint16_t> out;
  for (int i = 0; i < 40; ++i) {
    auto h = ParseClientHello(BuildHello(s));
    const auto& b = h->Find(ext::EncryptedClientHello)->body;
    out.insert(Load16(b.data() + 3));
  }
  return out;
}

TEST(ShapesTest, EchGreaseAeadsAsCaptured) {
  EXPECT_EQ(EchAeads(*ChromeShape()), (std::set<uint16_t>{1}));
  EXPECT_EQ(EchAeads(*FirefoxShape()), (std::set<uint16_t>{1, 3}));
}

TEST(ShapesTest, FirefoxKeepsItsOrder) {
  auto a = ParseClientHello(BuildHello(*FirefoxShape()));
  auto b = ParseClientHello(*ReadHexFile((TestData() / "firefox-1.hex").string()));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->extensions.size(), b->extensions.size());
  for (size_t i = 0; i < a->extensions.size(); ++i) EXPECT_EQ(a->extensions[i].type, b->extensions[i].type) << i;
  EXPECT_EQ(a->Find(ext::EncryptedClientHello)->body.size(), b->Find(ext::EncryptedClientHello)->body.size());
}

TEST(ShapesTest, FingerprintLookup) {
  EXPECT_EQ(LookupFingerprint("").shape, ChromeShape());
  EXPECT_EQ(LookupFingerprint("Chrome").shape, ChromeShape());
  EXPECT_EQ(LookupFingerprint("HelloChrome_Auto").shape, ChromeShape());
  auto unsafe = LookupFingerprint("unsafe");
  EXPECT_TRUE(unsafe.found);
  EXPECT_FALSE(unsafe.shape);
  EXPECT_TRUE(LookupFingerprint(kPlainClientFingerprint).found);
  EXPECT_FALSE(LookupFingerprint("netscape").found);
  // Every name of the three tables: 12 preset, 11 modern, 40 other.
  EXPECT_EQ(AllFingerprintNames().size(), 63u);
  auto random = LookupFingerprint("random");
  EXPECT_EQ(random.shape, LookupFingerprint("random").shape);  // drawn once per process
}

TEST(ShapesTest, RandomizedShapesKeepTheirRules) {
  for (const char* name : {"randomized", "randomizednoalpn", "hellorandomized", "hellorandomizedalpn",
                           "hellorandomizednoalpn"}) {
    auto fp = LookupFingerprint(name);
    ASSERT_TRUE(fp.shape) << name;
    auto h = ParseClientHello(BuildHello(*fp.shape));
    ASSERT_TRUE(h) << name;
    auto* sv = h->Find(ext::SupportedVersions);
    ASSERT_TRUE(sv) << name;
    const uint8_t tls13[2] = {3, 4};
    EXPECT_NE(std::search(sv->body.begin(), sv->body.end(), tls13, tls13 + 2), sv->body.end()) << name;
    auto* ks = h->Find(ext::KeyShare);
    ASSERT_TRUE(ks) << name;
    Reader r(ks->body), list;
    uint16_t first = 0;
    ASSERT_TRUE(r.vec16(list) && list.u16(first));
    if (IsGrease(first)) {
      ByteView skip;
      list.vec16(skip);
      list.u16(first);
    }
    EXPECT_NE(first, group::Secp256r1) << name;
    bool alpn = h->Find(ext::Alpn) != nullptr;
    if (std::string_view(name).find("noalpn") != std::string_view::npos) EXPECT_FALSE(alpn) << name;
    if (std::string_view(name) == "randomized" || std::string_view(name) == "hellorandomizedalpn")
      EXPECT_TRUE(alpn) << name;
  }
}

TEST(ShapesTest, AlpnParameterReplacesTheShapeList) {
  const Shape& s = *ChromeShape();
  auto rnd = HelloRandomness::Draw(s);
  Bytes random(32, 1), sid(32, 2);
  std::vector<std::string> alpn = {"http/1.1"};
  HelloParams p;
  p.random = random;
  p.session_id = sid;
  p.server_name = "example.test";
  p.alpn = &alpn;
  const Bytes x25519(32, 5);
  p.key_shares = {{kGrease, {}}, {group::X25519, x25519}};
  auto h = ParseClientHello(*BuildClientHello(s, *rnd, p));
  ASSERT_TRUE(h);
  auto* a = h->Find(ext::Alpn);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, (Bytes{0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
  // ALPS is only offered for protocols in the ALPN list.
  EXPECT_FALSE(h->Find(ext::ApplicationSettings));
  // An IP literal as server name sends no SNI.
  p.server_name = "192.0.2.1";
  h = ParseClientHello(*BuildClientHello(s, *rnd, p));
  EXPECT_FALSE(h->Find(ext::ServerName));
}

TEST(ShapesTest, PaddingRule) {
  // An old Chrome shape without post-quantum shares is small enough to be padded to 512 bytes.
  auto fp = LookupFingerprint("hellochrome_100");
  Bytes h = BuildHello(*fp.shape);
  auto parsed = ParseClientHello(h);
  ASSERT_TRUE(parsed);
  if (parsed->Find(ext::Padding)) EXPECT_EQ(h.size(), 512u);
  else EXPECT_TRUE(h.size() <= 0xff || h.size() >= 0x200) << h.size();
}

}  // namespace
}  // namespace kh::tls
