// Shape data.
//
// Captured (tools/tls_capture, testdata/hellos, versions in the *.version files):
//   chrome  = Chromium 156 on Debian 12: GREASE suites/groups/versions/signature algorithms and
//             two GREASE extensions (empty first, one zero byte last), permuted extensions,
//             X25519MLKEM768 + x25519 key shares, ALPS (new code point 17613) for h2, brotli
//             certificate compression, trust anchor IDs (0xca34, body as captured), ECH GREASE
//             with HKDF-SHA256/AES-128-GCM and a payload of 32k+16 bytes, k in 4..7.
//   firefox = Firefox 153 ESR on Debian 12: fixed extension order, X25519MLKEM768 + x25519 +
//             P-256 key shares (one X25519 key in the hybrid and the x25519 share; Chromium
//             draws two), delegated credentials, record_size_limit 16385, zlib/brotli/zstd
//             certificate compression, ECH GREASE with HKDF-SHA256, AES-128-GCM or
//             ChaCha20-Poly1305 drawn per connection, and a payload of 239 bytes.
//
// Derived shapes (no browser of those versions can be run here). Rules:
//   Chrome N (and Chromium-based Edge, 360, QQ by their Chromium version):
//     suites GREASE 1301 1302 1303 c02b c02f c02c c030 cca9 cca8 c013 c014 009c 009d 002f 0035,
//       plus 000a up to 87; without the TLS 1.3 suites before 70;
//     order GREASE, server_name, extended_master_secret, renegotiation_info, supported_groups,
//       ec_point_formats, session_ticket, alpn, status_request, signature_algorithms, sct,
//       key_share, psk_key_exchange_modes, supported_versions, compress_certificate, ALPS,
//       ECH GREASE, GREASE(1 byte), padding, pre_shared_key;
//     groups GREASE x25519 P-256 P-384, X25519MLKEM768 first from 131 and in the "_pq" shapes
//       (the standard hybrid replaces the withdrawn Kyber draft those versions sent);
//     versions GREASE 1.3 1.2 (70+), GREASE 1.2 1.1 1.0 before;
//     brotli certificate compression from 83; ALPS (17513) from 91, code point 17613 from 133;
//     permutation from 106 in the "_shuffle"/"_shuf" shapes and from 120;
//     ECH GREASE from 120; pre_shared_key only with a session (the engine resumes none).
//   Firefox N: suites 1301 1303 1302 c02b c02f cca9 cca8 c02c c030 c00a c009 c013 c014 009c 009d
//     002f 0035 (DHE and 3DES suites before 99); groups x25519 P-256 P-384 P-521 ffdhe2048
//     ffdhe3072; key shares x25519 P-256; TLS 1.3 from 63; record_size_limit from 65;
//     delegated credentials from 99; ECH GREASE from 120; X25519MLKEM768 and certificate
//     compression (zlib brotli zstd) from 148 (148 = the captured shape).
//   Safari / iOS: GREASE, no permutation, suites GREASE 1301 1302 1303 c02c c02b cca9 c030 c02f
//     cca8 c00a c009 c014 c013 009d 009c 0035 002f (+ c008 c012 000a up to 16), groups GREASE
//     x25519 P-256 P-384 P-521, zlib certificate compression from 16 (iOS 14), X25519MLKEM768
//     from Safari 26; iOS 11.1 and 12.1 offer TLS 1.2 only (12.1 with GREASE).
//   Android 11 OkHttp: BoringSSL without GREASE, ALPN h2/http1.1, TLS 1.3 to 1.0.
//   Randomized: drawn at process start from the cryptographic random source: a subset of the
//     suites in random order, GREASE or not, random optional extensions in random order, maximum
//     version always TLS 1.3, the first key share never P-256; "alpn" forces h2/http1.1,
//     "noalpn" none, plain "hellorandomized" draws either.
#include "core/transport/internet/tls/shapes.h"

#include <map>
#include <mutex>

#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/crypto.h"

namespace kh::tls {

namespace {

using V = std::vector<uint16_t>;
using P = std::vector<std::string>;

ExtSpec E(ExtKind k) {
  ExtSpec e;
  e.kind = k;
  return e;
}
ExtSpec L(ExtKind k, V values) {
  ExtSpec e = E(k);
  e.values = std::move(values);
  return e;
}
ExtSpec Protos(ExtKind k, P protocols, uint16_t number = 0) {
  ExtSpec e = E(k);
  e.protocols = std::move(protocols);
  e.number = number;
  return e;
}
ExtSpec Grease(uint16_t slot, uint16_t length) {
  ExtSpec e = E(ExtKind::Grease);
  e.number = slot;
  e.length = length;
  return e;
}
ExtSpec Rsl(uint16_t limit) {
  ExtSpec e = E(ExtKind::RecordSizeLimit);
  e.number = limit;
  return e;
}
ExtSpec EchGrease(V aeads, V payloads) {
  ExtSpec e = E(ExtKind::EchGrease);
  e.ech_kdf = 1;
  e.ech_aeads = std::move(aeads);
  e.ech_payload_lengths = std::move(payloads);
  return e;
}
ExtSpec Raw(uint16_t type, Bytes body) {
  ExtSpec e = E(ExtKind::Raw);
  e.number = type;
  e.body = std::move(body);
  return e;
}

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

const P kH2H1 = {"h2", "http/1.1"};

// --- captured ---------------------------------------------------------------------------------

Shape Chromium156() {
  Shape s;
  s.name = "Chrome 156 (captured)";
  s.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.permute_extensions = true;
  s.extensions = {
      Grease(1, 0),
      E(ExtKind::ServerName),
      E(ExtKind::ExtendedMasterSecret),
      E(ExtKind::RenegotiationInfo),
      L(ExtKind::SupportedGroups, {kGrease, group::X25519MlKem768, group::X25519, group::Secp256r1, group::Secp384r1}),
      L(ExtKind::EcPointFormats, {0}),
      E(ExtKind::SessionTicket),
      Protos(ExtKind::Alpn, kH2H1),
      E(ExtKind::StatusRequest),
      L(ExtKind::SignatureAlgorithms, {kGrease, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                       0x0501, 0x0806, 0x0601}),
      E(ExtKind::SignedCertificateTimestamp),
      L(ExtKind::KeyShare, {kGrease, group::X25519MlKem768, group::X25519}),
      L(ExtKind::PskKeyExchangeModes, {1}),
      L(ExtKind::SupportedVersions, {kGrease, kVersionTLS13, kVersionTLS12}),
      L(ExtKind::CompressCertificate, {cert_compression::Brotli}),
      Protos(ExtKind::ApplicationSettings, {"h2"}, ext::ApplicationSettings),
      Raw(ext::TrustAnchors,
          Hex("00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df13021305"
              "82df13021408839a648c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a08839a64"
              "8c9b2d010b08839a648c9b2d010c08839a648c9b2d010d08839a648c9b2d011208839a648c9b2d011304d67909"
              "0104d679090404d679090504d679090604d679090704d679090804d679090a04d679090b04d679090c04d67909"
              "0d04d679090f")),
      EchGrease({1}, {144, 176, 208, 240}),
      Grease(2, 1),
      E(ExtKind::Padding),
      E(ExtKind::PreSharedKey),
  };
  return s;
}

Shape Firefox153() {
  Shape s;
  s.name = "Firefox 153 ESR (captured)";
  s.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                     0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      E(ExtKind::ServerName),
      E(ExtKind::ExtendedMasterSecret),
      E(ExtKind::RenegotiationInfo),
      L(ExtKind::SupportedGroups, {group::X25519MlKem768, group::X25519, group::Secp256r1, group::Secp384r1,
                                   group::Secp521r1, group::Ffdhe2048, group::Ffdhe3072}),
      L(ExtKind::EcPointFormats, {0}),
      E(ExtKind::SessionTicket),
      Protos(ExtKind::Alpn, kH2H1),
      E(ExtKind::StatusRequest),
      L(ExtKind::DelegatedCredentials, {0x0403, 0x0503, 0x0603, 0x0203}),
      E(ExtKind::SignedCertificateTimestamp),
      L(ExtKind::KeyShare, {group::X25519MlKem768, group::X25519, group::Secp256r1}),
      L(ExtKind::SupportedVersions, {kVersionTLS13, kVersionTLS12}),
      L(ExtKind::SignatureAlgorithms, {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601,
                                       0x0203, 0x0201}),
      L(ExtKind::PskKeyExchangeModes, {1}),
      Rsl(0x4001),
      L(ExtKind::CompressCertificate, {cert_compression::Zlib, cert_compression::Brotli, cert_compression::Zstd}),
      EchGrease({1, 3}, {239}),
      E(ExtKind::PreSharedKey),
  };
  s.reuse_x25519_key = true;
  return s;
}

// --- derived: Chrome family -------------------------------------------------------------------

struct ChromeOptions {
  bool pq = false;
  bool shuffle = false;
  bool psk = false;
  bool padding = true;
};

Shape Chrome(int n, ChromeOptions o, std::string name) {
  Shape s;
  s.name = std::move(name);
  s.cipher_suites = {kGrease};
  if (n >= 70) s.cipher_suites.insert(s.cipher_suites.end(), {0x1301, 0x1302, 0x1303});
  s.cipher_suites.insert(s.cipher_suites.end(), {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                                                 0x009c, 0x009d, 0x002f, 0x0035});
  if (n <= 87) s.cipher_suites.push_back(0x000a);
  bool pq = o.pq || n >= 131;
  V groups = {kGrease, group::X25519, group::Secp256r1, group::Secp384r1};
  V shares = {kGrease, group::X25519};
  if (pq) {
    groups.insert(groups.begin() + 1, group::X25519MlKem768);
    shares.insert(shares.begin() + 1, group::X25519MlKem768);
  }
  V sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  if (n < 83) sigalgs.push_back(0x0201);
  s.extensions = {Grease(1, 0),
                  E(ExtKind::ServerName),
                  E(ExtKind::ExtendedMasterSecret),
                  E(ExtKind::RenegotiationInfo),
                  L(ExtKind::SupportedGroups, groups),
                  L(ExtKind::EcPointFormats, {0}),
                  E(ExtKind::SessionTicket),
                  Protos(ExtKind::Alpn, kH2H1),
                  E(ExtKind::StatusRequest),
                  L(ExtKind::SignatureAlgorithms, sigalgs),
                  E(ExtKind::SignedCertificateTimestamp)};
  if (n >= 70) {
    s.extensions.push_back(L(ExtKind::KeyShare, shares));
    s.extensions.push_back(L(ExtKind::PskKeyExchangeModes, {1}));
    s.extensions.push_back(L(ExtKind::SupportedVersions, {kGrease, kVersionTLS13, kVersionTLS12}));
  } else {
    s.extensions.push_back(L(ExtKind::SupportedVersions, {kGrease, kVersionTLS12, kVersionTLS11, kVersionTLS10}));
  }
  if (n >= 83) s.extensions.push_back(L(ExtKind::CompressCertificate, {cert_compression::Brotli}));
  if (n >= 133) s.extensions.push_back(Protos(ExtKind::ApplicationSettings, {"h2"}, ext::ApplicationSettings));
  else if (n >= 91) s.extensions.push_back(Protos(ExtKind::ApplicationSettings, {"h2"}, ext::ApplicationSettingsOld));
  if (n >= 120) s.extensions.push_back(EchGrease({1}, {144, 176, 208, 240}));
  s.extensions.push_back(Grease(2, 1));
  if (o.padding) s.extensions.push_back(E(ExtKind::Padding));
  if (o.psk) s.extensions.push_back(E(ExtKind::PreSharedKey));
  s.permute_extensions = o.shuffle || n >= 120;
  return s;
}

// --- derived: Firefox family ------------------------------------------------------------------

Shape Firefox(int n, std::string name) {
  if (n >= 148) {
    Shape s = Firefox153();
    s.name = std::move(name);
    return s;
  }
  Shape s;
  s.name = std::move(name);
  if (n >= 63) s.cipher_suites = {0x1301, 0x1303, 0x1302};
  s.cipher_suites.insert(s.cipher_suites.end(), {0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009,
                                                 0xc013, 0xc014});
  if (n >= 99) s.cipher_suites.insert(s.cipher_suites.end(), {0x009c, 0x009d, 0x002f, 0x0035});
  else s.cipher_suites.insert(s.cipher_suites.end(), {0x0033, 0x0039, 0x002f, 0x0035, 0x000a});
  V sigalgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.extensions = {E(ExtKind::ServerName),
                  E(ExtKind::ExtendedMasterSecret),
                  E(ExtKind::RenegotiationInfo),
                  L(ExtKind::SupportedGroups, {group::X25519, group::Secp256r1, group::Secp384r1, group::Secp521r1,
                                               group::Ffdhe2048, group::Ffdhe3072}),
                  L(ExtKind::EcPointFormats, {0}),
                  E(ExtKind::SessionTicket),
                  Protos(ExtKind::Alpn, kH2H1),
                  E(ExtKind::StatusRequest)};
  if (n >= 99) s.extensions.push_back(L(ExtKind::DelegatedCredentials, {0x0403, 0x0503, 0x0603, 0x0203}));
  if (n >= 63) {
    s.extensions.push_back(L(ExtKind::KeyShare, {group::X25519, group::Secp256r1}));
    s.extensions.push_back(L(ExtKind::SupportedVersions, n >= 99 ? V{kVersionTLS13, kVersionTLS12}
                                                                 : V{kVersionTLS13, kVersionTLS12, kVersionTLS11,
                                                                     kVersionTLS10}));
  }
  s.extensions.push_back(L(ExtKind::SignatureAlgorithms, sigalgs));
  if (n >= 63) s.extensions.push_back(L(ExtKind::PskKeyExchangeModes, {1}));
  if (n >= 65) s.extensions.push_back(Rsl(0x4001));
  if (n >= 120) s.extensions.push_back(EchGrease({1, 3}, {239}));
  if (n < 120) s.extensions.push_back(E(ExtKind::Padding));
  s.extensions.push_back(E(ExtKind::PreSharedKey));
  return s;
}

// --- derived: Safari / iOS --------------------------------------------------------------------

Shape Safari(int n, bool tls13, bool grease, std::string name) {
  Shape s;
  s.name = std::move(name);
  if (grease) s.cipher_suites.push_back(kGrease);
  if (tls13) s.cipher_suites.insert(s.cipher_suites.end(), {0x1301, 0x1302, 0x1303});
  s.cipher_suites.insert(s.cipher_suites.end(), {0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009,
                                                 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f});
  if (n <= 16) s.cipher_suites.insert(s.cipher_suites.end(), {0xc008, 0xc012, 0x000a});
  V groups = {group::X25519, group::Secp256r1, group::Secp384r1, group::Secp521r1};
  V shares = {group::X25519};
  if (n >= 26) {
    groups.insert(groups.begin(), group::X25519MlKem768);
    shares.insert(shares.begin(), group::X25519MlKem768);
  }
  if (grease) {
    groups.insert(groups.begin(), kGrease);
    shares.insert(shares.begin(), kGrease);
  }
  if (grease) s.extensions.push_back(Grease(1, 0));
  s.extensions.insert(s.extensions.end(),
                      {E(ExtKind::ServerName), E(ExtKind::ExtendedMasterSecret), E(ExtKind::RenegotiationInfo),
                       L(ExtKind::SupportedGroups, groups), L(ExtKind::EcPointFormats, {0}),
                       Protos(ExtKind::Alpn, kH2H1), E(ExtKind::StatusRequest),
                       L(ExtKind::SignatureAlgorithms, {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0501,
                                                        0x0806, 0x0601, 0x0201}),
                       E(ExtKind::SignedCertificateTimestamp)});
  if (tls13) {
    s.extensions.push_back(L(ExtKind::KeyShare, shares));
    s.extensions.push_back(L(ExtKind::PskKeyExchangeModes, {1}));
    V versions = n >= 26 ? V{kVersionTLS13, kVersionTLS12} : V{kVersionTLS13, kVersionTLS12, kVersionTLS11, kVersionTLS10};
    if (grease) versions.insert(versions.begin(), kGrease);
    s.extensions.push_back(L(ExtKind::SupportedVersions, versions));
  }
  if (n >= 14) s.extensions.push_back(L(ExtKind::CompressCertificate, {cert_compression::Zlib}));
  if (grease) s.extensions.push_back(Grease(2, 1));
  s.extensions.push_back(E(ExtKind::Padding));
  return s;
}

Shape Android11OkHttp() {
  Shape s;
  s.name = "Android 11 OkHttp";
  s.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                     0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {E(ExtKind::ServerName),
                  E(ExtKind::ExtendedMasterSecret),
                  E(ExtKind::RenegotiationInfo),
                  L(ExtKind::SupportedGroups, {group::X25519, group::Secp256r1, group::Secp384r1}),
                  L(ExtKind::EcPointFormats, {0}),
                  E(ExtKind::SessionTicket),
                  Protos(ExtKind::Alpn, kH2H1),
                  E(ExtKind::StatusRequest),
                  L(ExtKind::SignatureAlgorithms, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
                  L(ExtKind::KeyShare, {group::X25519}),
                  L(ExtKind::PskKeyExchangeModes, {1}),
                  L(ExtKind::SupportedVersions, {kVersionTLS13, kVersionTLS12, kVersionTLS11, kVersionTLS10}),
                  E(ExtKind::Padding)};
  return s;
}

// --- randomized -------------------------------------------------------------------------------

uint32_t Rand(uint32_t n) {
  uint32_t x = 0;
  (void)RandomBytes({reinterpret_cast<uint8_t*>(&x), sizeof x});
  return n ? x % n : 0;
}
bool Coin() { return Rand(2) == 1; }

template <typename T>
void Shuffle(std::vector<T>& v) {
  for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Rand(static_cast<uint32_t>(i))]);
}

enum class RandomAlpn { Draw, Always, Never };

Shape Randomized(RandomAlpn alpn, std::string name) {
  Shape s;
  s.name = std::move(name);
  bool grease = Coin();
  V tls13 = {0x1301, 0x1302, 0x1303};
  V tls12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  V suites;
  for (uint16_t c : tls13) if (Coin()) suites.push_back(c);
  if (suites.empty()) suites.push_back(tls13[Rand(3)]);
  V s12;
  for (uint16_t c : tls12) if (Coin()) s12.push_back(c);
  if (s12.empty()) s12.push_back(tls12[Rand(static_cast<uint32_t>(tls12.size()))]);
  Shuffle(suites);
  Shuffle(s12);
  suites.insert(suites.end(), s12.begin(), s12.end());
  if (grease) suites.insert(suites.begin(), kGrease);
  s.cipher_suites = suites;

  // The first key share is never P-256: x25519, optionally preceded by X25519MLKEM768.
  V shares = {group::X25519};
  V groups = {group::X25519, group::Secp256r1, group::Secp384r1};
  if (Coin()) {
    shares.insert(shares.begin(), group::X25519MlKem768);
    groups.insert(groups.begin(), group::X25519MlKem768);
  }
  if (grease) {
    shares.insert(shares.begin(), kGrease);
    groups.insert(groups.begin(), kGrease);
  }
  V sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  if (Coin()) sigalgs.push_back(0x0807);
  std::vector<ExtSpec> exts = {E(ExtKind::ServerName), L(ExtKind::SupportedGroups, groups),
                               L(ExtKind::SignatureAlgorithms, sigalgs), L(ExtKind::KeyShare, shares),
                               L(ExtKind::SupportedVersions, grease ? V{kGrease, kVersionTLS13, kVersionTLS12}
                                                                    : V{kVersionTLS13, kVersionTLS12}),
                               L(ExtKind::PskKeyExchangeModes, {1})};
  bool with_alpn = alpn == RandomAlpn::Always || (alpn == RandomAlpn::Draw && Coin());
  if (with_alpn) exts.push_back(Protos(ExtKind::Alpn, kH2H1));
  if (Coin()) exts.push_back(E(ExtKind::ExtendedMasterSecret));
  if (Coin()) exts.push_back(E(ExtKind::RenegotiationInfo));
  if (Coin()) exts.push_back(L(ExtKind::EcPointFormats, {0}));
  if (Coin()) exts.push_back(E(ExtKind::SessionTicket));
  if (Coin()) exts.push_back(E(ExtKind::StatusRequest));
  if (Coin()) exts.push_back(E(ExtKind::SignedCertificateTimestamp));
  if (Coin()) exts.push_back(L(ExtKind::CompressCertificate, {cert_compression::Brotli}));
  if (Coin()) exts.push_back(Rsl(0x4001));
  Shuffle(exts);
  if (grease) {
    exts.insert(exts.begin(), Grease(1, 0));
    exts.push_back(Grease(2, 1));
  }
  if (Coin()) exts.push_back(E(ExtKind::Padding));
  s.extensions = std::move(exts);
  return s;
}

// --- tables -----------------------------------------------------------------------------------

struct Tables {
  std::map<std::string, ShapePtr, std::less<>> preset, modern, other;
  std::vector<std::string_view> names;
};

ShapePtr Make(Shape s) { return std::make_shared<const Shape>(std::move(s)); }

const Tables& GetTables() {
  static const Tables* t = [] {
    auto* t = new Tables;
    ShapePtr chrome = Make(Chromium156());
    ShapePtr firefox = Make(Firefox153());
    ShapePtr chrome_120 = Make(Chrome(120, {}, "Chrome 120"));
    ShapePtr chrome_131 = Make(Chrome(131, {}, "Chrome 131"));
    ShapePtr chrome_133 = Make(Chrome(133, {}, "Chrome 133"));
    ShapePtr firefox_120 = Make(Firefox(120, "Firefox 120"));
    ShapePtr firefox_148 = Make(Firefox(148, "Firefox 148"));
    ShapePtr ios_13 = Make(Safari(13, true, true, "iOS 13"));
    ShapePtr ios_14 = Make(Safari(14, true, true, "iOS 14"));
    ShapePtr edge_85 = Make(Chrome(83, {}, "Edge 85"));
    ShapePtr edge_106 = Make(Chrome(106, {}, "Edge 106"));
    ShapePtr safari_16 = Make(Safari(16, true, true, "Safari 16.0"));
    ShapePtr safari_26 = Make(Safari(26, true, true, "Safari 26.3"));
    ShapePtr s360_7_5 = Make(Chrome(69, {}, "360 Browser 7.5"));
    ShapePtr s360_11 = Make(Chrome(78, {}, "360 Browser 11.0"));
    ShapePtr qq_11_1 = Make(Chrome(94, {}, "QQ Browser 11.1"));
    ShapePtr android = Make(Android11OkHttp());

    t->modern = {{"hellofirefox_120", firefox_120}, {"hellofirefox_148", firefox_148},
                 {"hellochrome_120", chrome_120},   {"hellochrome_131", chrome_131},
                 {"hellochrome_133", chrome_133},   {"helloios_13", ios_13},
                 {"helloios_14", ios_14},           {"helloedge_106", edge_106},
                 {"hellosafari_26_3", safari_26},   {"hello360_11_0", s360_11},
                 {"helloqq_11_1", qq_11_1}};
    // "random": one modern entry, drawn once per process.
    auto it = t->modern.begin();
    std::advance(it, Rand(static_cast<uint32_t>(t->modern.size())));
    ShapePtr random = it->second;

    t->preset = {{"chrome", chrome},
                 {"firefox", firefox},
                 {"safari", safari_26},
                 {"ios", ios_14},
                 {"android", android},
                 {"edge", edge_106},
                 {"360", s360_7_5},
                 {"qq", qq_11_1},
                 {"random", random},
                 {"randomized", Make(Randomized(RandomAlpn::Always, "randomized"))},
                 {"randomizednoalpn", Make(Randomized(RandomAlpn::Never, "randomized without ALPN"))},
                 {"unsafe", nullptr}};

    auto chrome_n = [](int n, ChromeOptions o, const char* name) { return Make(Chrome(n, o, name)); };
    t->other = {
        {std::string(kPlainClientFingerprint), nullptr},
        {"hellorandomized", Make(Randomized(RandomAlpn::Draw, "randomized"))},
        {"hellorandomizedalpn", Make(Randomized(RandomAlpn::Always, "randomized with ALPN"))},
        {"hellorandomizednoalpn", Make(Randomized(RandomAlpn::Never, "randomized without ALPN"))},
        {"hellofirefox_auto", firefox},
        {"hellofirefox_55", Make(Firefox(55, "Firefox 55"))},
        {"hellofirefox_56", Make(Firefox(56, "Firefox 56"))},
        {"hellofirefox_63", Make(Firefox(63, "Firefox 63"))},
        {"hellofirefox_65", Make(Firefox(65, "Firefox 65"))},
        {"hellofirefox_99", Make(Firefox(99, "Firefox 99"))},
        {"hellofirefox_102", Make(Firefox(102, "Firefox 102"))},
        {"hellofirefox_105", Make(Firefox(105, "Firefox 105"))},
        {"hellochrome_auto", chrome},
        {"hellochrome_58", chrome_n(58, {}, "Chrome 58")},
        {"hellochrome_62", chrome_n(62, {}, "Chrome 62")},
        {"hellochrome_70", chrome_n(70, {}, "Chrome 70")},
        {"hellochrome_72", chrome_n(72, {}, "Chrome 72")},
        {"hellochrome_83", chrome_n(83, {}, "Chrome 83")},
        {"hellochrome_87", chrome_n(87, {}, "Chrome 87")},
        {"hellochrome_96", chrome_n(96, {}, "Chrome 96")},
        {"hellochrome_100", chrome_n(100, {}, "Chrome 100")},
        {"hellochrome_102", chrome_n(102, {}, "Chrome 102")},
        {"hellochrome_106_shuffle", chrome_n(106, {.shuffle = true}, "Chrome 106 shuffled")},
        {"helloios_auto", ios_14},
        {"helloios_11_1", Make(Safari(11, false, false, "iOS 11.1"))},
        {"helloios_12_1", Make(Safari(12, false, true, "iOS 12.1"))},
        {"helloandroid_11_okhttp", android},
        {"helloedge_85", edge_85},
        {"helloedge_auto", edge_106},
        {"hellosafari_16_0", safari_16},
        {"hellosafari_auto", safari_26},
        {"hello360_auto", s360_7_5},
        {"hello360_7_5", s360_7_5},
        {"helloqq_auto", qq_11_1},
        {"hellochrome_100_psk", chrome_n(100, {.psk = true}, "Chrome 100 PSK")},
        {"hellochrome_112_psk_shuf", chrome_n(112, {.shuffle = true, .psk = true}, "Chrome 112 PSK shuffled")},
        {"hellochrome_114_padding_psk_shuf",
         chrome_n(114, {.shuffle = true, .psk = true, .padding = true}, "Chrome 114 padding PSK shuffled")},
        {"hellochrome_115_pq", chrome_n(115, {.pq = true, .shuffle = true}, "Chrome 115 PQ")},
        {"hellochrome_115_pq_psk", chrome_n(115, {.pq = true, .shuffle = true, .psk = true}, "Chrome 115 PQ PSK")},
        {"hellochrome_120_pq", chrome_n(120, {.pq = true}, "Chrome 120 PQ")},
    };
    for (auto* table : {&t->preset, &t->modern, &t->other})
      for (const auto& [name, shape] : *table) t->names.push_back(name);
    return t;
  }();
  return *t;
}

}  // namespace

FingerprintEntry LookupFingerprint(std::string_view name) {
  const Tables& t = GetTables();
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty()) return {true, t.preset.at("chrome")};
  for (const auto* table : {&t.preset, &t.modern, &t.other}) {
    auto it = table->find(lower);
    if (it != table->end()) return {true, it->second};
  }
  return {};
}

std::vector<std::string_view> AllFingerprintNames() { return GetTables().names; }

ShapePtr ChromeShape() { return GetTables().preset.at("chrome"); }
ShapePtr FirefoxShape() { return GetTables().preset.at("firefox"); }

}  // namespace kh::tls
