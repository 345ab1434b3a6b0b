#include "core/transport/internet/tls/shape.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/crypto.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";

uint16_t ExtType(const ExtSpec& e, const HelloRandomness& rnd) {
  switch (e.kind) {
    case ExtKind::Grease:
      return rnd.grease[static_cast<size_t>(e.number == 2 ? GreaseSlot::Extension2 : GreaseSlot::Extension1)];
    case ExtKind::ServerName: return ext::ServerName;
    case ExtKind::ExtendedMasterSecret: return ext::ExtendedMasterSecret;
    case ExtKind::RenegotiationInfo: return ext::RenegotiationInfo;
    case ExtKind::SupportedGroups: return ext::SupportedGroups;
    case ExtKind::EcPointFormats: return ext::EcPointFormats;
    case ExtKind::SessionTicket: return ext::SessionTicket;
    case ExtKind::Alpn: return ext::Alpn;
    case ExtKind::ApplicationSettings: return e.number;
    case ExtKind::StatusRequest: return ext::StatusRequest;
    case ExtKind::SignatureAlgorithms: return ext::SignatureAlgorithms;
    case ExtKind::SignatureAlgorithmsCert: return ext::SignatureAlgorithmsCert;
    case ExtKind::SignedCertificateTimestamp: return ext::SignedCertificateTimestamp;
    case ExtKind::KeyShare: return ext::KeyShare;
    case ExtKind::PskKeyExchangeModes: return ext::PskKeyExchangeModes;
    case ExtKind::SupportedVersions: return ext::SupportedVersions;
    case ExtKind::CompressCertificate: return ext::CompressCertificate;
    case ExtKind::RecordSizeLimit: return ext::RecordSizeLimit;
    case ExtKind::DelegatedCredentials: return ext::DelegatedCredentials;
    case ExtKind::PreSharedKey: return ext::PreSharedKey;
    case ExtKind::EarlyData: return ext::EarlyData;
    case ExtKind::PostHandshakeAuth: return ext::PostHandshakeAuth;
    case ExtKind::EchGrease: return ext::EncryptedClientHello;
    case ExtKind::Padding: return ext::Padding;
    case ExtKind::Raw: return e.number;
  }
  return 0;
}

uint16_t Resolve(uint16_t v, const HelloRandomness& rnd, GreaseSlot slot) {
  return v == kGrease ? rnd.grease[static_cast<size_t>(slot)] : v;
}

void List16(Writer& w, const std::vector<uint16_t>& values, const HelloRandomness& rnd, GreaseSlot slot,
            int width) {
  size_t m = w.Open(width);
  for (uint16_t v : values) w.u16(Resolve(v, rnd, slot));
  w.Close(m);
}

bool Permutable(ExtKind k) {
  return k != ExtKind::Grease && k != ExtKind::Padding && k != ExtKind::PreSharedKey;
}
}  // namespace

bool Shape::Offers(uint16_t ext_type) const {
  HelloRandomness none;
  for (const auto& e : extensions)
    if (e.kind != ExtKind::Grease && ExtType(e, none) == ext_type) return true;
  return false;
}

const ExtSpec* Shape::Find(ExtKind kind) const {
  for (const auto& e : extensions)
    if (e.kind == kind) return &e;
  return nullptr;
}

std::vector<uint16_t> Shape::KeyShareGroups() const {
  const ExtSpec* e = Find(ExtKind::KeyShare);
  return e ? e->values : std::vector<uint16_t>{};
}

std::vector<uint16_t> Shape::SupportedVersions() const {
  const ExtSpec* e = Find(ExtKind::SupportedVersions);
  if (e) return e->values;
  return {legacy_version};
}

std::vector<uint16_t> Shape::SignatureAlgorithms() const {
  const ExtSpec* e = Find(ExtKind::SignatureAlgorithms);
  return e ? e->values : std::vector<uint16_t>{};
}

Result<HelloRandomness> HelloRandomness::Draw(const Shape& shape) {
  HelloRandomness r;
  uint8_t seed[static_cast<size_t>(GreaseSlot::Count)];
  KH_TRY(RandomBytes(seed));
  for (size_t i = 0; i < std::size(seed); ++i) {
    uint16_t b = static_cast<uint16_t>((seed[i] & 0xf0) | 0x0a);
    r.grease[i] = static_cast<uint16_t>(b << 8 | b);
  }
  // The two GREASE extensions must differ (RFC 8701 forbids duplicate extensions).
  auto& e1 = r.grease[static_cast<size_t>(GreaseSlot::Extension1)];
  auto& e2 = r.grease[static_cast<size_t>(GreaseSlot::Extension2)];
  if (e1 == e2) e2 ^= 0x1010;

  r.order.resize(shape.extensions.size());
  for (size_t i = 0; i < r.order.size(); ++i) r.order[i] = i;
  if (shape.permute_extensions) {
    std::vector<size_t> slots;
    for (size_t i = 0; i < shape.extensions.size(); ++i)
      if (Permutable(shape.extensions[i].kind)) slots.push_back(i);
    std::vector<size_t> perm = slots;
    // Fisher-Yates with the cryptographic random source.
    for (size_t i = perm.size(); i > 1; --i) {
      uint32_t x = 0;
      KH_TRY(RandomBytes({reinterpret_cast<uint8_t*>(&x), sizeof x}));
      std::swap(perm[i - 1], perm[x % i]);
    }
    for (size_t i = 0; i < slots.size(); ++i) r.order[slots[i]] = perm[i];
  }

  if (const ExtSpec* ech = shape.Find(ExtKind::EchGrease)) {
    uint16_t payload = 0;
    if (!ech->ech_payload_lengths.empty()) {
      uint32_t x = 0;
      KH_TRY(RandomBytes({reinterpret_cast<uint8_t*>(&x), sizeof x}));
      payload = ech->ech_payload_lengths[x % ech->ech_payload_lengths.size()];
    }
    uint16_t aead = 1;
    if (!ech->ech_aeads.empty()) {
      uint32_t x = 0;
      KH_TRY(RandomBytes({reinterpret_cast<uint8_t*>(&x), sizeof x}));
      aead = ech->ech_aeads[x % ech->ech_aeads.size()];
    }
    Writer w(r.ech_grease);
    w.u8(0);  // outer ClientHello
    w.u16(ech->ech_kdf);
    w.u16(aead);
    uint8_t config_id = 0;
    KH_TRY(RandomBytes({&config_id, 1}));
    w.u8(config_id);
    uint8_t enc[32];
    KH_TRY(RandomBytes(enc));
    size_t m = w.Open(2);
    w.bytes(ByteView(enc, sizeof enc));
    w.Close(m);
    Bytes body(payload);
    KH_TRY(RandomBytes(body));
    m = w.Open(2);
    w.bytes(body);
    w.Close(m);
  }
  return r;
}

Result<std::vector<KeyShare>> GenerateKeyShares(const Shape& shape) {
  std::vector<KeyShare> out;
  Secret x25519;  // the key the shares reuse, once one has been drawn
  for (uint16_t g : shape.KeyShareGroups()) {
    if (g == kGrease) continue;
    auto ks = KeyShare::Generate(g, shape.reuse_x25519_key ? x25519.view() : ByteView());
    if (!ks) return ks.error();
    if (shape.reuse_x25519_key && x25519.empty() && !ks->x25519_private_key().empty())
      x25519 = Secret(ks->x25519_private_key());
    out.push_back(std::move(*ks));
  }
  return out;
}

bool IsIpLiteral(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<Bytes> BuildClientHello(const Shape& shape, const HelloRandomness& rnd, const HelloParams& p,
                               HelloLayout* layout) {
  if (p.random.size() != 32) return Error::New(kComponent, "tls: bad client random");
  if (p.session_id.size() > 32) return Error::New(kComponent, "tls: bad session id");
  if (rnd.order.size() != shape.extensions.size()) return Error::New(kComponent, "tls: stale hello randomness");

  const std::vector<std::string>* alpn = nullptr;
  if (const ExtSpec* a = shape.Find(ExtKind::Alpn)) alpn = &a->protocols;
  if (p.alpn && !p.alpn->empty()) alpn = p.alpn;
  const bool send_sni = !p.server_name.empty() && !IsIpLiteral(p.server_name);

  Bytes out;
  Writer w(out);
  w.u8(static_cast<uint8_t>(HandshakeType::ClientHello));
  w.u24(0);  // filled in at the end
  w.u16(shape.legacy_version);
  w.bytes(p.random);
  size_t m = w.Open(1);
  w.bytes(p.session_id);
  w.Close(m);
  List16(w, shape.cipher_suites, rnd, GreaseSlot::Cipher, 2);
  m = w.Open(1);
  for (uint8_t c : shape.compression_methods) w.u8(c);
  w.Close(m);

  size_t exts = w.Open(2);
  size_t padding_at = SIZE_MAX;
  std::vector<uint16_t> sent;
  for (size_t idx : rnd.order) {
    const ExtSpec& e = shape.extensions[idx];
    // Extensions that are only sent in some situations.
    if (e.kind == ExtKind::ServerName && !send_sni) continue;
    if (e.kind == ExtKind::PreSharedKey || e.kind == ExtKind::EarlyData) continue;
    if (e.kind == ExtKind::Alpn && (!alpn || alpn->empty())) continue;
    std::vector<std::string> alps;
    if (e.kind == ExtKind::ApplicationSettings) {
      for (const auto& proto : e.protocols)
        if (alpn && std::find(alpn->begin(), alpn->end(), proto) != alpn->end()) alps.push_back(proto);
      if (alps.empty()) continue;
    }
    if (e.kind == ExtKind::Padding) {
      padding_at = out.size();
      sent.push_back(ext::Padding);
      continue;  // filled in once the length is known
    }
    uint16_t type = ExtType(e, rnd);
    if (e.kind == ExtKind::EchGrease && !p.ech_body.empty()) {
      // A real encrypted_client_hello replaces the GREASE one at its place.
      w.u16(type);
      m = w.Open(2);
      w.bytes(p.ech_body);
      w.Close(m);
      sent.push_back(type);
      continue;
    }
    w.u16(type);
    size_t body = w.Open(2);
    switch (e.kind) {
      case ExtKind::Grease:
        w.zeros(e.length);
        break;
      case ExtKind::ServerName: {
        size_t list = w.Open(2);
        w.u8(0);  // host_name
        size_t n = w.Open(2);
        w.bytes(p.server_name);
        w.Close(n);
        w.Close(list);
        break;
      }
      case ExtKind::ExtendedMasterSecret:
      case ExtKind::SessionTicket:
      case ExtKind::SignedCertificateTimestamp:
      case ExtKind::PostHandshakeAuth:
        break;
      case ExtKind::RenegotiationInfo:
        w.u8(0);
        break;
      case ExtKind::SupportedGroups:
        List16(w, e.values, rnd, GreaseSlot::Group, 2);
        break;
      case ExtKind::EcPointFormats:
      case ExtKind::PskKeyExchangeModes: {
        size_t l = w.Open(1);
        for (uint16_t v : e.values) w.u8(static_cast<uint8_t>(v));
        w.Close(l);
        break;
      }
      case ExtKind::Alpn:
      case ExtKind::ApplicationSettings: {
        const auto& list = e.kind == ExtKind::Alpn ? *alpn : alps;
        size_t l = w.Open(2);
        for (const auto& proto : list) {
          size_t n = w.Open(1);
          w.bytes(proto);
          w.Close(n);
        }
        w.Close(l);
        break;
      }
      case ExtKind::StatusRequest:
        w.u8(1);  // ocsp
        w.u16(0);
        w.u16(0);
        break;
      case ExtKind::SignatureAlgorithms:
      case ExtKind::SignatureAlgorithmsCert:
        List16(w, e.values, rnd, GreaseSlot::SigAlg, 2);
        break;
      case ExtKind::DelegatedCredentials:
        List16(w, e.values, rnd, GreaseSlot::SigAlg, 2);
        break;
      case ExtKind::KeyShare: {
        size_t l = w.Open(2);
        for (const auto& ks : p.key_shares) {
          if (ks.group == kGrease) {
            w.u16(rnd.grease[static_cast<size_t>(GreaseSlot::Group)]);
            w.u16(1);
            w.u8(0);
            continue;
          }
          w.u16(ks.group);
          size_t k = w.Open(2);
          w.bytes(ks.public_key);
          w.Close(k);
        }
        w.Close(l);
        break;
      }
      case ExtKind::SupportedVersions:
        List16(w, e.values, rnd, GreaseSlot::Version, 1);
        break;
      case ExtKind::CompressCertificate: {
        size_t l = w.Open(1);
        for (uint16_t v : e.values) w.u16(v);
        w.Close(l);
        break;
      }
      case ExtKind::RecordSizeLimit:
        w.u16(e.number);
        break;
      case ExtKind::EchGrease:
        w.bytes(rnd.ech_grease);
        break;
      case ExtKind::Raw:
        w.bytes(e.body);
        break;
      case ExtKind::PreSharedKey:
      case ExtKind::EarlyData:
      case ExtKind::Padding:
        break;
    }
    w.Close(body);
    sent.push_back(type);
    // The cookie of a HelloRetryRequest goes right after the key shares.
    if (e.kind == ExtKind::KeyShare && !p.cookie.empty()) {
      w.u16(ext::Cookie);
      size_t c = w.Open(2);
      size_t c2 = w.Open(2);
      w.bytes(p.cookie);
      w.Close(c2);
      w.Close(c);
      sent.push_back(ext::Cookie);
    }
  }
  if (p.append_alpn && alpn && !alpn->empty() && !shape.Find(ExtKind::Alpn)) {
    w.u16(ext::Alpn);
    size_t b = w.Open(2);
    size_t l = w.Open(2);
    for (const auto& proto : *alpn) {
      size_t n = w.Open(1);
      w.bytes(proto);
      w.Close(n);
    }
    w.Close(l);
    w.Close(b);
    sent.push_back(ext::Alpn);
  }
  if (!p.ech_body.empty() && !shape.Find(ExtKind::EchGrease)) {
    w.u16(ext::EncryptedClientHello);
    size_t b = w.Open(2);
    w.bytes(p.ech_body);
    w.Close(b);
    sent.push_back(ext::EncryptedClientHello);
  }
  if (padding_at != SIZE_MAX) {
    // Pad hellos of 256 to 511 bytes to 512: some middleboxes stall on those sizes.
    size_t pad = 0;
    bool add = false;
    if (out.size() > 0xff && out.size() < 0x200) {
      add = true;
      pad = 0x200 - out.size();
      pad = pad >= 5 ? pad - 4 : 1;
    }
    if (add) {
      Bytes ins;
      Writer pw(ins);
      pw.u16(ext::Padding);
      pw.u16(static_cast<uint16_t>(pad));
      pw.zeros(pad);
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(padding_at), ins.begin(), ins.end());
    } else {
      sent.erase(std::find(sent.begin(), sent.end(), ext::Padding));
    }
  }
  // Re-close the blocks: the padding insertion moved the end.
  {
    size_t ext_len = out.size() - (exts & ((size_t{1} << 56) - 1)) - 2;
    Store16(out.data() + (exts & ((size_t{1} << 56) - 1)), static_cast<uint16_t>(ext_len));
    size_t body = out.size() - 4;
    out[1] = static_cast<uint8_t>(body >> 16);
    out[2] = static_cast<uint8_t>(body >> 8);
    out[3] = static_cast<uint8_t>(body);
  }
  if (out.size() - 4 > 0xffff) return Error::New(kComponent, "tls: ClientHello too large");
  if (layout) {
    layout->random_offset = 6;
    layout->session_id_offset = 39;
    layout->extension_types = std::move(sent);
  }
  return out;
}

}  // namespace kh::tls
