/*
 * Runs the client side of a REALITY handshake over a TLS client that imitates a browser. While the
 * ClientHello is being built, SealHello derives a key from the hello's X25519 share and the
 * configured server key, and hides an encrypted token in the session ID. When the certificate
 * arrives, VerifyPeer uses the same key to recognise a REALITY server, or else applies the
 * ordinary chain check. Handshake tells the two apart through verified_: only a recognised server
 * yields a usable connection, while a real website is handed to the spider and the dial fails
 * after a delay.
 */
#include "core/transport/internet/reality/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <cstdio>

#include "core/common/crypto/mldsa65.h"
#include "core/common/log/log.h"
#include "core/transport/internet/reality/spider.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/constants.h"

namespace kh::reality {

namespace {
constexpr std::string_view kComponent = "transport/internet/reality";

// Stands in for the server name when the settings give none.
std::string AddressText(const net::Destination& d) {
  return d.address.IsDomain() ? d.address.Domain() : net::IPText(d.address);
}

// These deleters let the functions below return early on an error without leaking OpenSSL objects.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// The 16 bytes are three version bytes, a zero, the time in big-endian order and the short ID. A
// time of 0x01020304 puts 1, 2, 3, 4 into bytes 4 to 7, and the short ID fills bytes 8 to 15.
std::array<uint8_t, 16> SessionIdPlaintext(uint32_t unix_time, const std::array<uint8_t, 8>& short_id) {
  std::array<uint8_t, 16> p{};
  p[0] = kClientVersion[0];
  p[1] = kClientVersion[1];
  p[2] = kClientVersion[2];
  p[3] = 0;
  p[4] = static_cast<uint8_t>(unix_time >> 24);
  p[5] = static_cast<uint8_t>(unix_time >> 16);
  p[6] = static_cast<uint8_t>(unix_time >> 8);
  p[7] = static_cast<uint8_t>(unix_time);
  std::copy(short_id.begin(), short_id.end(), p.begin() + 8);
  return p;
}

// Both keys must be 32 raw bytes. The result is raw key agreement output, which DeriveAuthKey
// turns into a cipher key.
Result<tls::Secret> X25519(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != 32 || peer_public.size() != 32) return Error::New(kComponent, "REALITY: SharedKey == nil");
  std::unique_ptr<EVP_PKEY, PkeyFree> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!mine || !theirs) return Error::New(kComponent, "REALITY: publicKey == nil");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.get(), nullptr);
  tls::Secret out(32);
  size_t n = 32;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, theirs.get()) > 0 &&
            EVP_PKEY_derive(ctx, out.data(), &n) > 0 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  uint8_t acc = 0;
  // An all-zero result comes from a peer key of low order and would be the same for every private
  // key, so it is refused. Combining all bytes avoids an early exit that depends on the secret.
  for (size_t i = 0; i < 32; ++i) acc |= out.data()[i];
  if (!ok || acc == 0) return Error::New(kComponent, "REALITY: SharedKey == nil");
  return out;
}

// The hello's 32 random bytes are split: the first 20 go in here and the last 12 become the GCM
// nonce, so key and nonce both change with each hello. The 32-byte output fits AES-256. The random
// must hold at least 20 bytes.
tls::Secret DeriveAuthKey(ByteView shared, ByteView hello_random) {
  tls::Secret prk = tls::HkdfExtract(tls::Hash::Sha256, hello_random.subspan(0, 20), shared);
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  return tls::HkdfExpand(tls::Hash::Sha256, prk, ByteView(kInfo, sizeof kInfo), 32);
}

namespace {
// Does both directions of AES-256-GCM. out needs room for in.size() bytes, and tag is 16 bytes,
// written when sealing and read when opening. When opening fails, out already holds
// unauthenticated bytes, so callers must not use it after an error.
Result<void> Gcm(bool seal, ByteView key, ByteView nonce, ByteView in, ByteView aad, uint8_t* out, uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  // GCM's default nonce length is 12, so no call to set it is needed. The update with a null
  // output feeds the associated data, which has to come before the text.
  if (!c || key.size() != 32 || nonce.size() != 12 ||
      EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), seal ? 1 : 0) != 1 ||
      EVP_CipherUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_CipherUpdate(c.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1)
    return Error::New(kComponent, "REALITY: AEAD failed");
  // The expected tag must be in place before the final call, which does the comparison; when
  // sealing, the tag exists only after that call.
  if (!seal && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1)
    return Error::New(kComponent, "REALITY: AEAD failed");
  if (EVP_CipherFinal_ex(c.get(), out + len, &len) != 1) return Error::New(kComponent, "REALITY: AEAD open failed");
  if (seal && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
    return Error::New(kComponent, "REALITY: AEAD failed");
  return Ok();
}
}  // namespace

// The 16 encrypted bytes and the 16-byte tag add up to 32, the longest session ID TLS allows. The
// hello is the associated data, so changing any byte of it makes opening fail. hello_random must
// be 32 bytes.
Result<std::array<uint8_t, 32>> SealSessionId(ByteView auth_key, ByteView hello_random,
                                              const std::array<uint8_t, 16>& plaintext, ByteView hello_zero_sid) {
  std::array<uint8_t, 32> out{};
  KH_TRY(Gcm(true, auth_key, hello_random.subspan(20, 12), ByteView(plaintext.data(), 16), hello_zero_sid, out.data(),
             out.data() + 16));
  return out;
}

// The inverse of SealSessionId. It needs the same hello bytes with the session ID blanked, since a
// sealed ID cannot be part of the data that authenticates it.
Result<std::array<uint8_t, 16>> OpenSessionId(ByteView auth_key, ByteView hello_random, ByteView sealed,
                                              ByteView hello_zero_sid) {
  if (sealed.size() != 32) return Error::New(kComponent, "REALITY: bad session ID length");
  std::array<uint8_t, 16> out{};
  std::array<uint8_t, 16> tag{};
  std::copy(sealed.begin() + 16, sealed.end(), tag.begin());
  KH_TRY(Gcm(false, auth_key, hello_random.subspan(20, 12), sealed.subspan(0, 16), hello_zero_sid, out.data(),
             tag.data()));
  return out;
}

// Returns 64 bytes, or nothing if OpenSSL fails; IsRealityCertificate tests the size before
// comparing.
Bytes CertificateHmac(ByteView auth_key, ByteView data) {
  Bytes out(64);
  unsigned int n = 64;
  if (!HMAC(EVP_sha512(), auth_key.data(), static_cast<int>(auth_key.size()), data.data(), data.size(), out.data(), &n))
    out.clear();
  return out;
}

// A REALITY certificate carries an Ed25519 key and, where the signature belongs, an HMAC of that
// key under the shared auth key. Both are 64 bytes long, so the field keeps its normal size. Only
// a server that derived the same auth key can produce it. False means "not REALITY", not
// "invalid": VerifyPeer then tries the ordinary check.
bool IsRealityCertificate(ByteView leaf, ByteView auth_key, ByteView mldsa65_key, ByteView client_hello,
                          ByteView server_hello) {
  // d2i_X509 advances the pointer it is given, hence the separate variable.
  const unsigned char* p = leaf.data();
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(leaf.size())));
  if (!x) return false;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  uint8_t pub[32];
  size_t n = sizeof pub;
  if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519 || EVP_PKEY_get_raw_public_key(key, pub, &n) != 1 || n != 32)
    return false;
  Bytes mac = CertificateHmac(auth_key, ByteView(pub, 32));
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  // The lengths are checked first because the comparison reads 64 bytes from both sides; it takes
  // the same time wherever they differ.
  if (mac.size() != 64 || !sig || ASN1_STRING_length(sig) != 64 ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac.data(), 64) != 0)
    return false;
  if (mldsa65_key.empty()) return true;
  // Once an ML-DSA-65 key is configured, a matching HMAC alone is not enough, and a certificate
  // with no extension cannot carry the second proof.
  if (X509_get_ext_count(x.get()) == 0) return false;
  // The same HMAC continued over the raw ClientHello and ServerHello, signed by the server's
  // ML-DSA-65 key in the value of the certificate's first extension.
  Bytes data(pub, pub + 32);
  data.insert(data.end(), client_hello.begin(), client_hello.end());
  data.insert(data.end(), server_hello.begin(), server_hello.end());
  Bytes extended = CertificateHmac(auth_key, data);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(x.get(), 0));
  return value && crypto::MlDsa65Verify(mldsa65_key, extended,
                                        std::span<const uint8_t>(ASN1_STRING_get0_data(value),
                                                                 static_cast<size_t>(ASN1_STRING_length(value))));
}

UConn::UConn(stream::StreamPtr conn, std::shared_ptr<const Config> config, std::string server_name, Context ctx)
    : config_(std::move(config)), server_name_(std::move(server_name)), ctx_(std::move(ctx)) {
  // The executor and addresses are taken before conn moves into the client. They are still needed
  // after the client has gone to the spider.
  executor_ = conn->get_executor();
  local_ = conn->local_address();
  remote_ = conn->remote_address();
  auto cc = std::make_shared<tls::ClientConfig>();
  cc->shape = config_->shape;
  cc->server_name = server_name_;
  cc->roots = config_->roots;
  cc->verify_certificates = false;  // VerifyPeer does the whole check
  cc->key_log = config_->key_log;
  client_ = std::make_unique<tls::Client>(std::move(conn), std::move(cc));
  // A REALITY certificate holds an Ed25519 key, so the server signs the handshake with this
  // scheme.
  client_->set_extra_signature_schemes({tls::sig::Ed25519});
  // Both callbacks capture this, so the object must keep its address; UClient holds it through a
  // unique_ptr.
  client_->set_hello_hook([this](tls::HelloMutation& m) { return SealHello(m); });
  client_->set_verify_callback([this](std::span<const Bytes> chain) { return VerifyPeer(chain); });
}

UConn::~UConn() = default;

// Writes to standard output only when the "show" setting is on. Callers pass placeholders instead
// of key material.
void UConn::Show(std::string_view item) const {
  if (!config_->Show) return;
  std::string line = fmt::format("REALITY localAddr: {}\t{}\n", local_.NetAddr(), item);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Works on the hello in place. A failure part way leaves the session ID zeroed, so the error has
// to stop the handshake.
Result<void> UConn::SealHello(tls::HelloMutation& m) {
  // The sealed token is exactly 32 bytes and replaces the ID in place, so a shape with a shorter
  // one cannot be used.
  if (m.session_id.size() != 32 || m.random.size() != 32)
    return Error::New(kComponent, "REALITY: the fingerprint's session ID is not 32 bytes").AtError();
  // The X25519 private key of the first share that has one (the X25519 half of X25519MLKEM768
  // when that comes first, as in Chrome's hello).
  ByteView priv;
  if (m.key_shares)
    for (const auto& ks : *m.key_shares)
      if (!ks.x25519_private_key().empty()) {
        priv = ks.x25519_private_key();
        break;
      }
  if (priv.empty())
    return Error::New(kComponent, "Current fingerprint ", config_->Fingerprint.empty() ? "chrome" : config_->Fingerprint,
                      " does not support TLS 1.3, REALITY handshake cannot establish.");
  auto plaintext = SessionIdPlaintext(static_cast<uint32_t>(std::time(nullptr)), config_->ShortId);
  // Must come before sealing: the server can only repeat the computation over a hello whose
  // session ID is blank.
  std::fill(m.session_id.begin(), m.session_id.end(), 0);
  // The plaintext is never shown: it carries the short ID, which authorises the client.
  Show("hello.SessionId[:16]: [redacted]");
  auto shared = X25519(priv, ByteView(config_->PublicKey.data(), 32));
  if (!shared) return shared.error();
  // Kept in the object because VerifyPeer needs the same key to check the certificate.
  auth_key_ = DeriveAuthKey(*shared, m.random);
  auto sealed = SealSessionId(auth_key_, m.random, plaintext, m.message);
  if (!sealed) return sealed.error();
  std::copy(sealed->begin(), sealed->end(), m.session_id.begin());
  Show("uConn.AuthKey[:16]: [redacted]");
  Show("AEAD: AES-256-GCM");
  return Ok();
}

// Success has two meanings. verified_ is set only for a REALITY certificate; a valid certificate
// of a real website also returns success but leaves it false, and Handshake acts on that
// difference. The ordinary check must not set it.
Result<void> UConn::VerifyPeer(std::span<const Bytes> chain) {
  Show(fmt::format("is using X25519MLKEM768 for TLS' communication: {}",
                   client_->server_key_share_group() == tls::group::X25519MlKem768));
  Show(fmt::format("is using ML-DSA-65 for cert's extra verification: {}", !config_->Mldsa65Verify.empty()));
  if (chain.empty()) return Error::New(kComponent, "unexpected certs");
  // An empty auth key means SealHello did not finish, so no certificate may count as REALITY.
  if (!auth_key_.empty() && IsRealityCertificate(chain[0], auth_key_, config_->Mldsa65Verify,
                                                 client_->raw_client_hello(), client_->raw_server_hello())) {
    verified_ = true;
    return Ok();
  }
  // Not a REALITY certificate: it must be a valid one for the server name.
  std::shared_ptr<const tls::TrustStore> roots = config_->roots;
  if (!roots) {
    auto sys = tls::TrustStore::System();
    if (!sys) return sys.error();
    roots = *sys;
  }
  tls::VerifyParams params;
  params.name = server_name_;
  return tls::VerifyChain(*roots, chain, params);
}

// Can succeed only with verified_ set. A failed TLS handshake closes the client, while a valid but
// ordinary certificate takes the longer path below and still ends in an error.
Task<Result<void>> UConn::Handshake() {
  if (!client_) co_return Error::New(kComponent, "REALITY: connection already used");
  auto h = co_await client_->Handshake();
  if (!h) {
    client_->close();
    co_return h.error();
  }
  Show(fmt::format("uConn.Verified: {}", verified_));
  if (verified_) co_return Ok();

  log::LogErrorf(ctx_, kComponent, "REALITY: received real certificate (potential MITM or redirection)");
  // The last pair of ranges is the "r" parameter: r=100-200 asks for a delay between 100 and 200
  // ms, and without it the delay is 0.
  const int64_t delay = RandBetween(config_->SpiderY[8], config_->SpiderY[9]);
  // Moves the client away, so client_ is null from here on. The methods below test for that, and a
  // second Handshake reports the connection as already used.
  StartSpider(std::move(client_), config_, server_name_, local_.NetAddr());
  boost::asio::steady_timer timer(executor_, std::chrono::milliseconds(std::max<int64_t>(delay, 0)));
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return Error::New(kComponent, "REALITY: processed invalid connection").AtWarning();
}

uint16_t UConn::version() const { return client_ ? client_->version() : 0; }

// Returns a reference, so the empty answer needs an object that outlives the call.
const std::string& UConn::negotiated_protocol() const {
  static const std::string kNone;
  return client_ ? client_->negotiated_protocol() : kNone;
}

buf::MultiBuffer UConn::take_plaintext() { return client_ ? client_->take_plaintext() : buf::MultiBuffer{}; }
buf::MultiBuffer UConn::take_raw_input() { return client_ ? client_->take_raw_input() : buf::MultiBuffer{}; }

// Once the client is gone, reads and writes report not_connected instead of touching a null
// pointer.
Task<Result<size_t>> UConn::read_some(stream::MutableBuffers buffers) {
  if (!client_) co_return Error(make_error_code(boost::asio::error::not_connected));
  co_return co_await client_->read_some(buffers);
}

Task<Result<void>> UConn::write(stream::ConstBuffers buffers) {
  if (!client_) co_return Error(make_error_code(boost::asio::error::not_connected));
  co_return co_await client_->write(buffers);
}

Task<Result<void>> UConn::shutdown_write() {
  if (!client_) co_return Error(make_error_code(boost::asio::error::not_connected));
  co_return co_await client_->shutdown_write();
}

void UConn::close() {
  if (client_) client_->close();
}

stream::Stream* UConn::lower() { return client_ ? client_->lower() : nullptr; }

// Takes over conn: it is closed here if no shape is configured and otherwise belongs to the UConn.
// The caller receives a connection only after the server has proved itself.
Task<Result<std::unique_ptr<UConn>>> UClient(stream::StreamPtr conn, std::shared_ptr<const Config> config, Context ctx,
                                             net::Destination dest) {
  if (!config || !config->shape) {
    conn->close();
    co_return Error::New(kComponent, "REALITY: failed to get fingerprint").AtError();
  }
  // Worked out before config is moved in the next statement. The configured name wins over the
  // destination's address text.
  std::string server_name = config->ServerName.empty() ? AddressText(dest) : config->ServerName;
  auto uconn = std::make_unique<UConn>(std::move(conn), std::move(config), std::move(server_name), std::move(ctx));
  auto h = co_await uconn->Handshake();
  if (!h) co_return h.error();
  co_return uconn;
}

}  // namespace kh::reality
