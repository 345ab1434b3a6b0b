#include "core/transport/internet/tls/testing/mini_server.h"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/crypto.h"
#include "core/transport/internet/tls/ech.h"
#include "core/transport/internet/tls/hello_normal.h"

namespace kh::tls::testing {

namespace {

struct Fail {
  std::string what;
};

void SendAll(int fd, ByteView b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw Fail{"send"};
    off += static_cast<size_t>(n);
  }
}

// Reads one whole record (header included).
Bytes ReadRecord(int fd, Bytes& buf) {
  while (true) {
    if (buf.size() >= 5) {
      size_t len = static_cast<size_t>(buf[3]) << 8 | buf[4];
      if (buf.size() >= 5 + len) {
        Bytes rec(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(5 + len));
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(5 + len));
        return rec;
      }
    }
    uint8_t tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) throw Fail{"recv"};
    buf.insert(buf.end(), tmp, tmp + n);
  }
}

Bytes Msg(HandshakeType t, ByteView body) {
  Bytes m;
  Writer w(m);
  w.u8(static_cast<uint8_t>(t));
  w.u24(static_cast<uint32_t>(body.size()));
  w.bytes(body);
  return m;
}

}  // namespace

Bytes CompressCertificateBody(uint16_t alg, ByteView plain) {
  Bytes out(plain.size() * 2 + 1024);
  size_t n = out.size();
  if (alg == cert_compression::Zlib) {
    uLongf z = n;
    compress2(out.data(), &z, plain.data(), plain.size(), 9);
    n = z;
  } else if (alg == cert_compression::Brotli) {
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &n, out.data());
  } else {
    n = ZSTD_compress(out.data(), n, plain.data(), plain.size(), 3);
  }
  out.resize(n);
  return out;
}

namespace {

std::string SniOf(const ParsedClientHello& h) {
  auto* e = h.Find(ext::ServerName);
  if (!e) return {};
  Reader r(e->body), list;
  uint8_t type = 0;
  ByteView name;
  if (!r.vec16(list) || !list.u8(type) || !list.vec16(name)) return {};
  return std::string(name.begin(), name.end());
}

Bytes Sign(EVP_PKEY* key, ByteView msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &n, msg.data(), msg.size());
  Bytes sig(n);
  EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size());
  sig.resize(n);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Decrypts the ECH payload of `outer` and rebuilds the inner ClientHello message; empty when the
// payload does not open.
Bytes OpenInner(const ParsedClientHello& outer, ByteView outer_msg, ByteView sk, ByteView config_list) {
  auto* e = outer.Find(ext::EncryptedClientHello);
  if (!e) return {};
  Reader r(e->body);
  uint8_t type = 0, config_id = 0;
  uint16_t kdf = 0, aead = 0;
  ByteView enc, payload;
  if (!r.u8(type) || type != 0 || !r.u16(kdf) || !r.u16(aead) || !r.u8(config_id) || !r.vec16(enc) || !r.vec16(payload))
    return {};
  auto configs = ParseEchConfigList(config_list);
  if (!configs || configs->empty()) return {};
  // AAD: the outer ClientHello body with the payload zeroed.
  Bytes aad(outer_msg.begin() + 4, outer_msg.end());
  auto it = std::search(aad.begin(), aad.end(), payload.begin(), payload.end());
  if (it == aad.end()) return {};
  std::fill(it, it + static_cast<std::ptrdiff_t>(payload.size()), 0);
  const uint8_t zero = 0;
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h'};
  info.push_back(zero);
  info.insert(info.end(), (*configs)[0].raw.begin(), (*configs)[0].raw.end());
  auto plain = HpkeOpenBase(kdf, aead, sk, enc, info, aad, payload);
  if (!plain) return {};
  // EncodedClientHelloInner: put the outer session ID back and drop the padding.
  Reader in(*plain);
  uint16_t version = 0;
  ByteView random, sid, suites, comp, exts;
  if (!in.u16(version) || !in.bytes(32, random) || !in.vec8(sid) || !in.vec16(suites) || !in.vec8(comp) ||
      !in.vec16(exts))
    return {};
  Bytes body;
  Writer w(body);
  w.u16(version);
  w.bytes(random);
  size_t s = w.Open(1);
  w.bytes(outer.session_id);
  w.Close(s);
  s = w.Open(2);
  w.bytes(suites);
  w.Close(s);
  s = w.Open(1);
  w.bytes(comp);
  w.Close(s);
  s = w.Open(2);
  w.bytes(exts);
  w.Close(s);
  return Msg(HandshakeType::ClientHello, body);
}

}  // namespace

Bytes MakeEchConfigList(ByteView public_key, std::string_view public_name, uint8_t config_id) {
  Bytes list;
  Writer w(list);
  size_t all = w.Open(2);
  w.u16(0xfe0d);
  size_t c = w.Open(2);
  w.u8(config_id);
  w.u16(0x20);
  size_t pk = w.Open(2);
  w.bytes(public_key);
  w.Close(pk);
  size_t suites = w.Open(2);
  w.u16(1);
  w.u16(1);
  w.Close(suites);
  w.u8(64);
  size_t name = w.Open(1);
  w.bytes(public_name);
  w.Close(name);
  w.u16(0);
  w.Close(c);
  w.Close(all);
  return list;
}

MiniServer::MiniServer(MiniServerOptions options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 4);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    try {
      Serve(fd);
    } catch (const Fail& f) {
      result_.error = f.what;
    }
    ::close(fd);
    result_.done = true;
  });
}

MiniServer::~MiniServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

MiniServerResult MiniServer::Wait() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

void MiniServer::Serve(int fd) {
  Bytes inbuf;
  Bytes rec = ReadRecord(fd, inbuf);
  Bytes client_hello(rec.begin() + 5, rec.end());
  auto outer = ParseClientHello(client_hello);
  if (!outer) throw Fail{"ClientHello"};
  ParsedClientHello hello = *outer;
  if (!options_.ech_private_key.empty()) {
    Bytes pub(32);
    {
      EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, options_.ech_private_key.data(), 32);
      size_t n = 32;
      EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
      EVP_PKEY_free(k);
    }
    Bytes list = MakeEchConfigList(pub, "public.test");
    Bytes inner = OpenInner(*outer, client_hello, options_.ech_private_key, list);
    if (!inner.empty()) {
      client_hello = inner;
      hello = *ParseClientHello(inner);
      result_.ech_accepted = true;
    }
  }
  result_.sni = SniOf(hello);

  // The client's x25519 share.
  Bytes client_share;
  {
    auto* ks = hello.Find(ext::KeyShare);
    if (!ks) throw Fail{"no key_share"};
    Reader r(ks->body), l;
    r.vec16(l);
    while (!l.empty()) {
      uint16_t g = 0;
      ByteView k;
      if (!l.u16(g) || !l.vec16(k)) throw Fail{"key_share"};
      if (g == group::X25519) client_share.assign(k.begin(), k.end());
    }
  }
  auto mine = KeyShare::Generate(group::X25519);
  auto shared = mine->Agree(client_share);
  if (!shared) throw Fail{"agree"};

  Transcript t;
  t.SetHash(Hash::Sha256);
  t.Add(client_hello);
  Bytes sh_body;
  {
    Writer w(sh_body);
    w.u16(0x0303);
    Bytes random(32);
    (void)RandomBytes(random);
    w.bytes(random);
    size_t s = w.Open(1);
    w.bytes(outer->session_id);
    w.Close(s);
    w.u16(0x1301);
    w.u8(0);
    size_t e = w.Open(2);
    w.u16(ext::SupportedVersions);
    w.u16(2);
    w.u16(0x0304);
    w.u16(ext::KeyShare);
    size_t k = w.Open(2);
    w.u16(group::X25519);
    size_t kk = w.Open(2);
    w.bytes(mine->public_key());
    w.Close(kk);
    w.Close(k);
    w.Close(e);
  }
  Bytes sh = Msg(HandshakeType::ServerHello, sh_body);
  if (result_.ech_accepted) {
    // Acceptance confirmation in the last 8 bytes of the random.
    Bytes zeroed = sh;
    std::memset(zeroed.data() + 4 + 2 + 24, 0, 8);
    Transcript ct;
    ct.SetHash(Hash::Sha256);
    ct.Add(client_hello);
    ct.Add(zeroed);
    auto inner = ParseClientHello(client_hello);
    Secret prk = HkdfExtract(Hash::Sha256, {}, inner->random);
    Secret conf = HkdfExpandLabel(Hash::Sha256, prk, "ech accept confirmation", ct.Current(), 8);
    std::memcpy(sh.data() + 4 + 2 + 24, conf.data(), 8);
  }
  t.Add(sh);
  Bytes out;
  {
    Writer w(out);
    w.u8(22);
    w.u16(0x0303);
    size_t l = w.Open(2);
    w.bytes(sh);
    w.Close(l);
  }
  const Hash h = Hash::Sha256;
  Bytes zeros(32, 0);
  Secret early = HkdfExtract(h, {}, zeros);
  Secret derived = DeriveSecret(h, early, "derived", HashOf(h, {}));
  Secret hs = HkdfExtract(h, derived, *shared);
  Bytes th = t.Current();
  Secret c_hs = DeriveSecret(h, hs, "c hs traffic", th);
  Secret s_hs = DeriveSecret(h, hs, "s hs traffic", th);
  auto aead = [&](ByteView secret, bool enc) {
    return std::move(*RecordAead::New(AeadKind::Aes128Gcm, true, HkdfExpandLabel(h, secret, "key", {}, 16),
                                      HkdfExpandLabel(h, secret, "iv", {}, 12), enc));
  };
  RecordAead w_hs = aead(s_hs, true);

  // EncryptedExtensions.
  Bytes ee_body;
  {
    Writer w(ee_body);
    size_t e = w.Open(2);
    if (auto* alpn = hello.Find(ext::Alpn)) {
      Reader r(alpn->body), l;
      ByteView first;
      r.vec16(l);
      l.vec8(first);
      w.u16(ext::Alpn);
      size_t a = w.Open(2);
      size_t a2 = w.Open(2);
      size_t a3 = w.Open(1);
      w.bytes(first);
      w.Close(a3);
      w.Close(a2);
      w.Close(a);
    }
    if (options_.alps && hello.Find(ext::ApplicationSettings)) {
      w.u16(ext::ApplicationSettings);
      size_t a = w.Open(2);
      w.bytes(options_.alps_settings);
      w.Close(a);
    }
    w.Close(e);
  }
  Bytes ee = Msg(HandshakeType::EncryptedExtensions, ee_body);
  t.Add(ee);

  // Certificate, compressed when asked to and offered.
  const TestCert& cert = (!options_.ech_private_key.empty() && !result_.ech_accepted && options_.ech_public_name_cert.cert)
                             ? options_.ech_public_name_cert
                             : options_.cert;
  Bytes cert_body;
  {
    Writer w(cert_body);
    w.u8(0);
    size_t list = w.Open(3);
    size_t c = w.Open(3);
    w.bytes(cert.der());
    w.Close(c);
    w.u16(0);
    w.Close(list);
  }
  Bytes cert_msg;
  if (options_.compress_with) {
    Bytes body;
    Writer w(body);
    w.u16(options_.compress_with);
    w.u24(static_cast<uint32_t>(cert_body.size()));
    size_t l = w.Open(3);
    w.bytes(CompressCertificateBody(options_.compress_with, cert_body));
    w.Close(l);
    cert_msg = Msg(HandshakeType::CompressedCertificate, body);
  } else {
    cert_msg = Msg(HandshakeType::Certificate, cert_body);
  }
  t.Add(cert_msg);

  Bytes content(64, 0x20);
  std::string_view label = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  Bytes tc = t.Current();
  content.insert(content.end(), tc.begin(), tc.end());
  Bytes cv_body;
  {
    Writer w(cv_body);
    w.u16(sig::EcdsaSecp256r1Sha256);
    size_t s = w.Open(2);
    w.bytes(Sign(cert.key.get(), content));
    w.Close(s);
  }
  Bytes cv = Msg(HandshakeType::CertificateVerify, cv_body);
  t.Add(cv);
  Bytes fin = Msg(HandshakeType::Finished, Hmac(h, HkdfExpandLabel(h, s_hs, "finished", {}, 32), t.Current()));
  t.Add(fin);
  Bytes flight = ee;
  flight.insert(flight.end(), cert_msg.begin(), cert_msg.end());
  flight.insert(flight.end(), cv.begin(), cv.end());
  flight.insert(flight.end(), fin.begin(), fin.end());
  (void)w_hs.Seal(22, flight, out);
  SendAll(fd, out);

  Bytes th_fin = t.Current();
  Secret derived2 = DeriveSecret(h, hs, "derived", HashOf(h, {}));
  Secret master = HkdfExtract(h, derived2, zeros);
  Secret c_ap = DeriveSecret(h, master, "c ap traffic", th_fin);
  Secret s_ap = DeriveSecret(h, master, "s ap traffic", th_fin);

  // The client's flight: [CCS], [EncryptedExtensions with ALPS], Finished.
  RecordAead r_hs = aead(c_hs, false);
  Bytes hsbuf;
  while (true) {
    Bytes r = ReadRecord(fd, inbuf);
    if (r[0] == 20) continue;
    uint8_t type = 0;
    std::span<uint8_t> pt;
    if (!r_hs.Open(r, type, pt)) throw Fail{"client flight does not decrypt"};
    if (type == 21) throw Fail{"client alert " + std::to_string(pt.size() == 2 ? pt[1] : 0)};
    hsbuf.insert(hsbuf.end(), pt.begin(), pt.end());
    bool finished = false;
    while (hsbuf.size() >= 4) {
      size_t len = static_cast<size_t>(hsbuf[1]) << 16 | static_cast<size_t>(hsbuf[2]) << 8 | hsbuf[3];
      if (hsbuf.size() < 4 + len) break;
      Bytes m(hsbuf.begin(), hsbuf.begin() + static_cast<std::ptrdiff_t>(4 + len));
      hsbuf.erase(hsbuf.begin(), hsbuf.begin() + static_cast<std::ptrdiff_t>(4 + len));
      if (m[0] == static_cast<uint8_t>(HandshakeType::EncryptedExtensions)) {
        result_.client_alps_seen = true;
        t.Add(m);
      } else if (m[0] == static_cast<uint8_t>(HandshakeType::Finished)) {
        Bytes want = Hmac(h, HkdfExpandLabel(h, c_hs, "finished", {}, 32), t.Current());
        if (Bytes(m.begin() + 4, m.end()) != want) throw Fail{"client Finished"};
        finished = true;
      }
    }
    if (finished) break;
  }

  // Echo one application record.
  RecordAead r_ap = aead(c_ap, false);
  RecordAead w_ap = aead(s_ap, true);
  Bytes r = ReadRecord(fd, inbuf);
  uint8_t type = 0;
  std::span<uint8_t> pt;
  if (!r_ap.Open(r, type, pt)) throw Fail{"application data"};
  result_.echoed.assign(pt.begin(), pt.end());
  Bytes reply;
  (void)w_ap.Seal(23, pt, reply);
  SendAll(fd, reply);
}

}  // namespace kh::tls::testing
