/*
 * Turns a ClientHello into text that can be compared between connections. ParseClientHello copies
 * the wire fields into a ParsedClientHello and refuses malformed input; NormalForm parses through
 * it, then writes fixed header lines, a sorted list of extension types, the GREASE extensions, and
 * one detail line per remaining extension from NormalExtension. ReadHexFile and FromHex turn a
 * stored capture into the bytes those functions take. Errors travel back as Result values, and
 * nothing is shared between calls.
 */
#include "core/transport/internet/tls/hello_normal.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/transport/internet/tls/constants.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";

Error Bad(std::string_view what) { return Error::New(kComponent, "tls: malformed ClientHello: ", what); }

// GREASE values are drawn at random, so one fixed word stands for them all; other values become
// four hex digits, for example 0x1301 gives "1301".
std::string Code(uint16_t v) { return IsGrease(v) ? "GREASE" : fmt::format("{:04x}", v); }

std::string Hex(ByteView b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// A list of 16-bit values with a length prefix of `width` bytes.
bool List16(ByteView body, int width, std::string& out) {
  Reader r(body), l;
  // The inner list has to fill the body exactly, so bytes after it are an error. With width 2, the
  // body 00 04 00 1d 00 17 gives "001d 0017".
  if (!(width == 1 ? r.vec8(l) : r.vec16(l)) || !r.empty()) return false;
  std::vector<std::string> items;
  while (!l.empty()) {
    uint16_t v = 0;
    // Fails on an odd list length: with 3 bytes the first pass takes two and the second finds only
    // one.
    if (!l.u16(v)) return false;
    items.push_back(Code(v));
  }
  out = fmt::format("{}", fmt::join(items, " "));
  return true;
}

// Reads a 16-bit length, then strings that each carry an 8-bit length, as ALPN lays them out. The
// body 00 03 02 68 32 gives "h2"; several names are joined by commas in wire order.
bool Strings(ByteView body, std::string& out) {
  Reader r(body), l;
  if (!r.vec16(l) || !r.empty()) return false;
  std::vector<std::string> items;
  while (!l.empty()) {
    ByteView s;
    if (!l.vec8(s)) return false;
    items.emplace_back(s.begin(), s.end());
  }
  out = fmt::format("{}", fmt::join(items, ","));
  return true;
}

// Describes one extension on one line. NormalForm filters out GREASE types before calling, and
// puts the type number in front of the result.
Result<std::string> NormalExtension(const ParsedClientHello::Extension& e) {
  std::string v;
  ByteView body = e.body;
  switch (e.type) {
    case ext::ServerName: return std::string("server_name");
    case ext::SupportedGroups:
      if (!List16(body, 2, v)) return Bad("supported_groups");
      return "groups " + v;
    case ext::SignatureAlgorithms:
      if (!List16(body, 2, v)) return Bad("signature_algorithms");
      return "signature_algorithms " + v;
    case ext::SignatureAlgorithmsCert:
      if (!List16(body, 2, v)) return Bad("signature_algorithms_cert");
      return "signature_algorithms_cert " + v;
    case ext::DelegatedCredentials:
      if (!List16(body, 2, v)) return Bad("delegated_credentials");
      return "delegated_credentials " + v;
    case ext::SupportedVersions:
      if (!List16(body, 1, v)) return Bad("supported_versions");
      return "versions " + v;
    case ext::CompressCertificate:
      if (!List16(body, 1, v)) return Bad("compress_certificate");
      return "certificate_compression " + v;
    case ext::Alpn:
      if (!Strings(body, v)) return Bad("alpn");
      return "alpn " + v;
    // Both code points share the label "alps"; the type number that NormalForm prepends still
    // tells them apart.
    case ext::ApplicationSettings:
    case ext::ApplicationSettingsOld:
      if (!Strings(body, v)) return Bad("application_settings");
      return "alps " + v;
    case ext::KeyShare: {
      Reader r(body), l;
      if (!r.vec16(l) || !r.empty()) return Bad("key_share");
      std::vector<std::string> items;
      ByteView x25519, hybrid_x25519;
      while (!l.empty()) {
        uint16_t g = 0;
        ByteView k;
        if (!l.u16(g) || !l.vec16(k)) return Bad("key_share");
        // Only group and key length are printed, since the key bytes change per connection: a
        // 32-byte X25519 share reads "001d:32".
        items.push_back(fmt::format("{}:{}", Code(g), k.size()));
        if (g == group::X25519 && k.size() == 32) x25519 = k;
        // The hybrid share carries the ML-KEM part first and the X25519 key in its last 32 bytes.
        // The size test has to come before last(32), which needs that many bytes.
        if (g == group::X25519MlKem768 && k.size() >= 32) hybrid_x25519 = k.last(32);
      }
      std::string line = "key_shares " + fmt::format("{}", fmt::join(items, " "));
      // Whether the x25519 share repeats the X25519 key of the hybrid share: Firefox reuses one
      // key, Chromium draws two.
      if (!x25519.empty() && !hybrid_x25519.empty())
        line += std::equal(x25519.begin(), x25519.end(), hybrid_x25519.begin()) ? " x25519_reused=yes"
                                                                                 : " x25519_reused=no";
      return line;
    }
    case ext::EncryptedClientHello: {
      Reader r(body);
      uint8_t type = 0, config = 0;
      uint16_t kdf = 0, aead = 0;
      ByteView enc, payload;
      if (!r.u8(type)) return Bad("encrypted_client_hello");
      // Type 0 is the outer form. Another type is reported by number alone and the rest of its
      // body is not read.
      if (type != 0) return fmt::format("ech type {}", type);
      // Config id, AEAD and payload are read only to check that the body is well formed; the KDF
      // and the length of enc are what reaches the text.
      if (!r.u16(kdf) || !r.u16(aead) || !r.u8(config) || !r.vec16(enc) || !r.vec16(payload) || !r.empty())
        return Bad("encrypted_client_hello");
      // The AEAD is drawn per connection by some browsers; shapes_test checks the set drawn.
      return fmt::format("ech outer kdf={:04x} enc={}", kdf, enc.size());
    }
    // The padding length is left out, so hellos that differ only in it compare equal.
    case ext::Padding: return std::string("padding");
    case ext::PreSharedKey: return std::string("pre_shared_key");
    default:
      // Types without a case above keep their whole body in hex, so one whose bytes vary per
      // connection needs its own case or the forms will not match.
      return fmt::format("ext {} {}", e.type, Hex(body));
  }
}
}  // namespace

// The returned pointer refers into `extensions` and goes stale when that vector changes or the
// object dies. Null means the type is absent.
const ParsedClientHello::Extension* ParsedClientHello::Find(uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

Result<ParsedClientHello> ParseClientHello(ByteView message) {
  Reader r(message), body;
  uint8_t type = 0;
  // The 24-bit length must cover exactly the rest of the message, so neither a truncated hello nor
  // two messages in a row pass.
  if (!r.u8(type) || type != static_cast<uint8_t>(HandshakeType::ClientHello) || !r.vec24(body) || !r.empty())
    return Bad("handshake header");
  ParsedClientHello h;
  ByteView random, sid, comp;
  Reader suites, exts;
  if (!body.u16(h.legacy_version) || !body.bytes(32, random) || !body.vec8(sid) || sid.size() > 32 ||
      !body.vec16(suites) || !body.vec8(comp))
    return Bad("fixed fields");
  // The readers are views into `message`; copying lets the result outlive the caller's buffer.
  h.random.assign(random.begin(), random.end());
  h.session_id.assign(sid.begin(), sid.end());
  h.compression_methods.assign(comp.begin(), comp.end());
  // With an even length established here, the u16 read in the loop cannot fail, which is why its
  // result is ignored.
  if (suites.left() % 2) return Bad("cipher suites");
  while (!suites.empty()) {
    uint16_t s = 0;
    suites.u16(s);
    h.cipher_suites.push_back(s);
  }
  // A hello may end after the compression methods, with no extension block at all; the extension
  // list is then empty.
  if (body.empty()) return h;
  if (!body.vec16(exts) || !body.empty()) return Bad("extensions");
  while (!exts.empty()) {
    uint16_t t = 0;
    ByteView b;
    if (!exts.u16(t) || !exts.vec16(b)) return Bad("extension");
    // This covers GREASE types too: two GREASE extensions are accepted only if their values
    // differ.
    for (const auto& e : h.extensions)
      if (e.type == t) return Bad("duplicate extension");
    h.extensions.push_back({t, Bytes(b.begin(), b.end())});
  }
  return h;
}

Result<std::string> NormalForm(ByteView message) {
  auto h = ParseClientHello(message);
  if (!h) return h.error();
  std::vector<std::string> lines;
  lines.push_back(fmt::format("version {:04x}", h->legacy_version));
  lines.push_back(fmt::format("session_id_length {}", h->session_id.size()));
  std::vector<std::string> suites;
  for (uint16_t s : h->cipher_suites) suites.push_back(Code(s));
  lines.push_back(fmt::format("cipher_suites {}", fmt::join(suites, " ")));
  lines.push_back(fmt::format("compression {}", Hex(h->compression_methods)));
  std::vector<uint16_t> types;
  std::vector<std::string> grease;
  std::vector<std::string> details;
  for (const auto& e : h->extensions) {
    // GREASE types stay out of `types` and `details`, where their random numbers would shift the
    // sorted order; only their body lengths are kept.
    if (IsGrease(e.type)) {
      grease.push_back(fmt::format("GREASE:{}", e.body.size()));
      continue;
    }
    types.push_back(e.type);
    auto d = NormalExtension(e);
    if (!d) return d.error();
    // Five zero-padded digits make the string sort below follow the numeric order: "00005" comes
    // before "00010", while "10" would sort before "5".
    details.push_back(fmt::format("{:05d} {}", e.type, *d));
  }
  std::sort(types.begin(), types.end());
  std::sort(grease.begin(), grease.end());
  std::sort(details.begin(), details.end());
  lines.push_back(fmt::format("extensions {}", fmt::join(types, " ")));
  lines.push_back(fmt::format("grease_extensions {}", fmt::join(grease, " ")));
  for (auto& d : details) lines.push_back(std::move(d));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Result<Bytes> FromHex(std::string_view hex) {
  Bytes out;
  // Holds the first digit of a pair until the second arrives; -1 means none is pending. Whitespace
  // leaves it alone, so "1 6" still gives 0x16.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    else return Error::New(kComponent, "invalid hex digit");
    if (hi < 0) hi = v;
    else out.push_back(static_cast<uint8_t>(hi << 4 | v)), hi = -1;
  }
  if (hi >= 0) return Error::New(kComponent, "odd number of hex digits");
  return out;
}

Result<Bytes> ReadHexFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error::New(kComponent, "cannot open ", path);
  // Lines are joined before decoding, so a byte may be split across two lines. A '#' counts as a
  // comment only in the first column; elsewhere FromHex rejects it. A file of comments alone
  // yields empty bytes, not an error.
  std::string line, hex;
  while (std::getline(f, line))
    if (!line.empty() && line[0] != '#') hex += line;
  return FromHex(hex);
}

}  // namespace kh::tls
