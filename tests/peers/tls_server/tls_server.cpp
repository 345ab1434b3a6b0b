/*
 * Provides two in-process TLS servers for tests, each turning an accepted TCP stream into a
 * tls::SecureStream. The first runs libssl over memory BIOs, so socket input and libssl's
 * consumption of it stay separate. The second reads a ClientHello itself and checks the token
 * sealed in its session ID. It then either answers with its own TLS 1.3 handshake or relays the
 * raw bytes to a configured destination. Both streams need Handshake() to succeed before data
 * flows, and the accept functions run it. Both can hand over buffered plaintext and undecrypted
 * input, so a caller can drop below TLS on the read side while writes continue through it.
 */
#include "tests/peers/tls_server/tls_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/common/buf/multi_buffer.h"
#include "core/common/crypto/testing/mldsa65_sign.h"
#include "core/common/stream/socket_stream.h"
#include "core/common/task/race.h"
#include "core/transport/internet/reality/reality.h"
#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/crypto.h"
#include "core/transport/internet/tls/hello_normal.h"
#include "core/transport/internet/tls/wire.h"

namespace kh::peers {

namespace asio = boost::asio;
using tls::Bytes;
using tls::ByteView;

namespace {
constexpr std::string_view kComponent = "tests/peers/tls_server";

// Reports the oldest entry of libssl's error queue, then clears the rest so that a later failure
// does not pick up a stale reason. With an empty queue the message is just `what`.
Error SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char text[256] = "";
  if (e) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return Error::New(kComponent, what, e ? ": " : "", text);
}

buf::MultiBuffer ToMulti(ByteView b) {
  buf::MultiBuffer mb;
  if (!b.empty()) buf::MergeBytes(mb, b);
  return mb;
}

// Copies as much of `from` as fits into the buffers; gives the count.
size_t CopyOut(ByteView from, stream::MutableBuffers buffers) {
  // Fills the buffers in order: 10 bytes into buffers of 4 and 16 are copied as 4 and 6. Bytes
  // that do not fit are not reported except through the count, so the caller must either cap
  // `from` or keep the rest.
  size_t n = 0;
  for (const auto& b : buffers) {
    size_t k = std::min(b.size(), from.size() - n);
    std::memcpy(b.data(), from.data() + n, k);
    n += k;
    if (n == from.size()) break;
  }
  return n;
}

// Replaces `out` with the bytes of `buffers`. The streams keep `out` between writes: a fresh
// vector per write of a large batch would be a fresh mapping from the allocator each time.
void FlattenInto(stream::ConstBuffers buffers, Bytes& out) {
  out.clear();
  for (const auto& b : buffers) {
    auto p = static_cast<const uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
}

// ---------------------------------------------------------------------------------------------
// Ordinary TLS on libssl over memory BIOs: libssl reads only from `rbio_`, which is filled from
// the socket, so what it has not taken yet is exactly what the BIO still holds.

class LibsslStream final : public tls::SecureStream {
 public:
  // SSL_set_bio hands both BIOs to `ssl_`. The end-of-file return of -1 makes an empty read BIO
  // look like "try again", which libssl reports as SSL_ERROR_WANT_READ; a value of 0 would look
  // like a closed connection.
  LibsslStream(SSL* ssl, stream::StreamPtr tcp) : ssl_(ssl), tcp_(std::move(tcp)) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
  }
  // Frees both BIOs as well, since the SSL object owns them.
  ~LibsslStream() override { SSL_free(ssl_); }

  // Alternates between libssl and the socket: run a step, send what it produced, and feed it more
  // input if it asks for some.
  Task<Result<void>> Handshake() override {
    while (true) {
      int r = SSL_do_handshake(ssl_);
      // Flushing comes before the result is examined. The client has to receive the server's
      // flight before Fill() can wait for its answer, and an alert produced by a failed handshake
      // still goes out.
      KH_CO_TRY(co_await Flush());
      if (r == 1) break;
      int err = SSL_get_error(ssl_, r);
      // The write BIO grows in memory and does not block, so wanting input is the one retry
      // condition handled here.
      if (err != SSL_ERROR_WANT_READ) co_return SslError("TLS handshake failed");
      KH_CO_TRY(co_await Fill());
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    // The protocol name is not null-terminated and has to be copied with its length. Without a
    // negotiated protocol the pointer is null and alpn_ stays empty.
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (proto) alpn_.assign(reinterpret_cast<const char*>(proto), len);
    co_return Ok();
  }
  uint16_t version() const override { return static_cast<uint16_t>(SSL_version(ssl_)); }
  const std::string& negotiated_protocol() const override { return alpn_; }

  // Hands over what libssl has already decrypted but read_some has not returned. It has to be
  // called before take_raw_input, because once detached_ is set it returns nothing.
  buf::MultiBuffer take_plaintext() override {
    Bytes out;
    uint8_t tmp[16384];
    while (!detached_ && SSL_pending(ssl_) > 0) {
      // Asking for no more than SSL_pending reports keeps SSL_read within the record already
      // decrypted, so it does not start on the next one, whose bytes belong to take_raw_input.
      int n = SSL_read(ssl_, tmp, std::min<int>(SSL_pending(ssl_), sizeof tmp));
      if (n <= 0) break;
      out.insert(out.end(), tmp, tmp + n);
    }
    return ToMulti(out);
  }
  buf::MultiBuffer take_raw_input() override {
    // From here on read_some fails and shutdown_write sends no close_notify. The bytes left in the
    // BIO are exactly the unread input as long as libssl's read-ahead stays off, which is its
    // default.
    detached_ = true;
    Bytes out(BIO_ctrl_pending(rbio_));
    if (!out.empty()) BIO_read(rbio_, out.data(), static_cast<int>(out.size()));
    return ToMulti(out);
  }

  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    if (detached_) co_return Error::New(kComponent, "TLS layer switched off");
    size_t want = 0;
    for (const auto& b : buffers) want += b.size();
    // An empty request returns at once; going on would wait for the peer with nowhere to put its
    // data.
    if (want == 0) co_return size_t{0};
    // The cap is the smaller of the caller's space and one full TLS record (16384 bytes), so
    // CopyOut below always has room for what SSL_read returns.
    Bytes tmp(std::min<size_t>(want, 16384));
    while (true) {
      int n = SSL_read(ssl_, tmp.data(), static_cast<int>(tmp.size()));
      if (n > 0) co_return CopyOut(ByteView(tmp.data(), static_cast<size_t>(n)), buffers);
      int err = SSL_get_error(ssl_, n);
      // The peer's close_notify is turned into the same end-of-file error a plain socket gives.
      if (err == SSL_ERROR_ZERO_RETURN) co_return Error(make_error_code(asio::error::eof));
      if (err != SSL_ERROR_WANT_READ) co_return SslError("TLS read failed");
      // SSL_read can itself produce output, such as the answer to a KeyUpdate, which must leave
      // before waiting for more input.
      KH_CO_TRY(co_await Flush());
      KH_CO_TRY(co_await Fill());
    }
  }
  // Writes still go through the layer after take_raw_input: a Vision server leaves the read side
  // when the client's direct block arrives and the write side only with its own.
  Task<Result<void>> write(stream::ConstBuffers buffers) override {
    FlattenInto(buffers, wdata_);
    // Empty writes skip SSL_write, whose behaviour for zero bytes is not defined. With a memory
    // BIO a call takes the whole buffer, so a result of zero or less is treated as a failure and
    // not retried.
    if (!wdata_.empty() && SSL_write(ssl_, wdata_.data(), static_cast<int>(wdata_.size())) <= 0)
      co_return SslError("TLS write failed");
    co_return co_await Flush();
  }
  Task<Result<void>> shutdown_write() override {
    if (!detached_) {
      // This queues a close_notify in the write BIO, and Flush() sends it. The peer's own
      // close_notify is not awaited. After take_raw_input this step is left out and just the TCP
      // side is half-closed.
      SSL_shutdown(ssl_);
      KH_CO_TRY(co_await Flush());
    }
    co_return co_await tcp_->shutdown_write();
  }
  void close() override { tcp_->close(); }
  Executor get_executor() override { return tcp_->get_executor(); }
  net::Destination local_address() const override { return tcp_->local_address(); }
  net::Destination remote_address() const override { return tcp_->remote_address(); }
  Stream* lower() override { return tcp_.get(); }

 private:
  // Moves everything libssl has queued to the socket in one write. wout_ is a member so that it
  // outlives the suspended write and keeps its capacity.
  Task<Result<void>> Flush() {
    size_t n = BIO_ctrl_pending(wbio_);
    if (n == 0) co_return Ok();
    wout_.resize(n);
    BIO_read(wbio_, wout_.data(), static_cast<int>(n));
    co_return co_await tcp_->write(asio::buffer(wout_));
  }
  // Does a single socket read and passes the bytes to libssl still encrypted. End of stream
  // arrives as an error and goes to the caller.
  Task<Result<void>> Fill() {
    uint8_t tmp[16384];
    auto n = co_await tcp_->read_some(asio::buffer(tmp));
    if (!n) co_return n.error();
    BIO_write(rbio_, tmp, static_cast<int>(*n));
    co_return Ok();
  }

  SSL* ssl_;
  // Both BIOs belong to ssl_ and must not be freed separately.
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  Bytes wdata_, wout_;  // kept between writes
  stream::StreamPtr tcp_;
  std::string alpn_;
  // Set by take_raw_input and not reset: the read side has left TLS for good.
  bool detached_ = false;
};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto& wire = *static_cast<const Bytes*>(arg);
  unsigned char* sel = nullptr;
  // Passing the server's list first makes its order decide: with "h2, http/1.1" here and
  // "http/1.1, h2" from the client, the result is h2. Without a common entry the handshake ends
  // with a fatal alert. The chosen pointer refers into one of the lists and is not a copy.
  if (SSL_select_next_proto(&sel, outlen, wire.data(), static_cast<unsigned int>(wire.size()), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Holds the libssl context and the data its callbacks reach through raw pointers. The object must
// therefore stay at one address and live through the handshakes, which is why it is handed out as
// a shared_ptr.
class TlsServer {
 public:
  ~TlsServer() {
    if (ctx) SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
  // Protocol names in ALPN wire form, each preceded by its length byte. The ALPN callback holds
  // the address of this member.
  Bytes alpn_wire;
  ClientHelloObserver on_client_hello;
};

namespace {

// libssl's message callback sees every handshake message whole, after reassembly from records;
// the received ClientHello goes to the observer.
void ObserveClientHello(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  const auto* m = static_cast<const uint8_t*>(buf);
  // Skips sent messages, other content types and anything shorter than the 4-byte handshake
  // header. What passes is the ClientHello with that header but without record headers. The bytes
  // belong to libssl, so an observer that keeps them has to copy them during the call.
  if (write_p || content_type != SSL3_RT_HANDSHAKE || len < 4 || m[0] != SSL3_MT_CLIENT_HELLO) return;
  static_cast<const TlsServer*>(arg)->on_client_hello(std::span<const uint8_t>(m, len));
}

}  // namespace

// Builds the context step by step; on an early return the shared_ptr releases what exists so far,
// including the context.
Result<std::shared_ptr<TlsServer>> NewTlsServer(TlsServerOptions options) {
  auto s = std::make_shared<TlsServer>();
  s->ctx = SSL_CTX_new(TLS_server_method());
  if (!s->ctx) return SslError("SSL_CTX_new");
  if (SSL_CTX_use_certificate_chain_file(s->ctx, options.cert_file.c_str()) != 1)
    return SslError("cannot load certificate " + options.cert_file);
  if (SSL_CTX_use_PrivateKey_file(s->ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return SslError("cannot load key " + options.key_file);
  SSL_CTX_set_min_proto_version(s->ctx, options.min_version);
  SSL_CTX_set_max_proto_version(s->ctx, options.max_version);
  // Keeps libssl from sending TLS 1.3 session tickets after the handshake.
  SSL_CTX_set_num_tickets(s->ctx, 0);
  for (const auto& p : options.alpn) {
    // "h2" becomes 02 68 32. The length has to fit one byte, so a name may have at most 255
    // characters.
    s->alpn_wire.push_back(static_cast<uint8_t>(p.size()));
    s->alpn_wire.insert(s->alpn_wire.end(), p.begin(), p.end());
  }
  // Without this callback a client's ALPN offer is ignored and the handshake goes on; with it, an
  // offer that shares no name with the list is refused.
  if (!s->alpn_wire.empty()) SSL_CTX_set_alpn_select_cb(s->ctx, SelectAlpn, &s->alpn_wire);
  if (options.on_client_hello) {
    s->on_client_hello = std::move(options.on_client_hello);
    // Installed just when there is an observer, so ObserveClientHello can call it without checking
    // that it is set.
    SSL_CTX_set_msg_callback(s->ctx, ObserveClientHello);
    SSL_CTX_set_msg_callback_arg(s->ctx, s.get());
  }
  return s;
}

// `server` is taken by value so that the coroutine keeps the callbacks' data alive for the whole
// handshake. The stream owns `ssl` from its construction on, and a failed handshake closes the TCP
// stream before the error is returned.
Task<Result<std::unique_ptr<tls::SecureStream>>> AcceptTls(std::shared_ptr<TlsServer> server, stream::StreamPtr tcp) {
  SSL* ssl = SSL_new(server->ctx);
  if (!ssl) co_return SslError("SSL_new");
  auto s = std::make_unique<LibsslStream>(ssl, std::move(tcp));
  auto h = co_await s->Handshake();
  if (!h) {
    s->close();
    co_return h.error();
  }
  co_return std::unique_ptr<tls::SecureStream>(std::move(s));
}

// ---------------------------------------------------------------------------------------------
// REALITY. libssl cannot serve the authorised clients: a browser-shaped hello offers no Ed25519
// signature scheme, and libssl refuses to sign with a key the client did not offer, while the
// REALITY certificate must be Ed25519. The authorised path is therefore a small TLS 1.3 server
// (TLS_AES_128_GCM_SHA256 over X25519) built from the engine's primitives; its record layer is
// our own, so the plaintext and raw input it holds are exactly known.

namespace {

using tls::Hash;
using tls::HandshakeType;
using tls::Reader;
using tls::Secret;
using tls::Writer;

// Once this many raw bytes have arrived without a complete ClientHello, AcceptReality stops
// reading and forwards the connection.
constexpr size_t kMaxHelloBytes = 1 << 16;

// Puts the 4-byte handshake header, type and 24-bit length, before the body: an
// EncryptedExtensions body of 00 00 becomes 08 00 00 02 00 00.
Bytes HandshakeMessage(HandshakeType t, ByteView body) {
  Bytes m;
  Writer w(m);
  w.u8(static_cast<uint8_t>(t));
  w.u24(static_cast<uint32_t>(body.size()));
  w.bytes(body);
  return m;
}

// Appends an unencrypted record, so several can share one socket write. 0x0303 is the fixed legacy
// version TLS 1.3 puts in record headers. A ChangeCipherSpec comes out as 14 03 03 00 01 01.
void AppendRecord(Bytes& out, uint8_t type, ByteView payload) {
  Writer w(out);
  w.u8(type);
  w.u16(0x0303);
  size_t l = w.Open(2);
  w.bytes(payload);
  w.Close(l);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The certificate extension that carries the ML-DSA-65 signature. Clients read the value of the
// first extension whatever its identifier; this one is under the enterprise number reserved for
// documentation (RFC 5612).
constexpr const char* kMlDsa65ExtensionOid = "1.3.6.1.4.1.32473.1";

// Adds the extension holding the ML-DSA-65 signature (empty context) of
// HMAC-SHA512(AuthKey, public key || ClientHello || ServerHello) as the certificate's first.
Result<void> AddMlDsa65Extension(X509* x, ByteView mldsa65_key, ByteView auth_key, ByteView ed25519_public,
                                 ByteView client_hello, ByteView server_hello) {
  // The order of the three parts matters, because the client rebuilds the same input to check the
  // signature. Both hellos include their handshake headers but no record headers.
  Bytes signed_data(ed25519_public.begin(), ed25519_public.end());
  signed_data.insert(signed_data.end(), client_hello.begin(), client_hello.end());
  signed_data.insert(signed_data.end(), server_hello.begin(), server_hello.end());
  const Bytes mac = reality::CertificateHmac(auth_key, signed_data);
  auto sig = crypto::testing::MlDsa65Sign(mldsa65_key, mac);
  if (!sig) return sig.error();
  ASN1_OBJECT* oid = OBJ_txt2obj(kMlDsa65ExtensionOid, 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  X509_EXTENSION* ext = nullptr;
  if (oid && value && ASN1_OCTET_STRING_set(value, sig->data(), static_cast<int>(sig->size())) == 1)
    ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
  // Position 0 puts the extension first. X509_add_ext stores a copy, so `ext` is freed here in
  // either case; the free functions also accept the null pointers an earlier failure leaves
  // behind.
  const bool added = ext && X509_add_ext(x, ext, 0) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(oid);
  if (!added) return SslError("ML-DSA-65 certificate extension");
  return Ok();
}

// A fresh Ed25519 key and its self-signed certificate whose signature field is replaced by
// HMAC-SHA512(AuthKey, public key). With an ML-DSA-65 private key, the certificate also carries
// the ML-DSA-65 signature that binds it to this handshake's hellos.
Result<std::pair<PkeyPtr, Bytes>> RealityCertificate(ByteView auth_key, const std::string& name, ByteView mldsa65_key,
                                                     ByteView client_hello, ByteView server_hello) {
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* raw = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx) != 1 || EVP_PKEY_keygen(kctx, &raw) != 1) {
    EVP_PKEY_CTX_free(kctx);
    return SslError("Ed25519 key generation");
  }
  EVP_PKEY_CTX_free(kctx);
  PkeyPtr key(raw);
  X509* x = X509_new();
  // The encoded version number starts at zero, so 2 means X.509 v3, which is needed for
  // extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from one hour ago to one hour ahead, which tolerates moderate clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key.get());
  uint8_t pub[32];
  size_t n = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &n);
  // The extension is part of the signed content, so it must be in place before X509_sign.
  if (!mldsa65_key.empty()) {
    auto added = AddMlDsa65Extension(x, mldsa65_key, auth_key, ByteView(pub, 32), client_hello, server_hello);
    if (!added) {
      X509_free(x);
      return added.error();
    }
  }
  // Signing is needed even though its result is overwritten: it fills in the algorithm identifiers
  // and creates the signature field.
  if (X509_sign(x, key.get(), nullptr) <= 0) {
    X509_free(x);
    return SslError("certificate signing");
  }
  Bytes mac = reality::CertificateHmac(auth_key, ByteView(pub, 32));
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  // The getter returns a pointer to the certificate's own field, so this changes `x` in place.
  // HMAC-SHA512 gives 64 bytes, the length of an Ed25519 signature, so the encoding keeps its
  // usual size.
  ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), mac.data(), static_cast<int>(mac.size()));
  // The first call only measures. The second writes and moves `p` past the end, hence the separate
  // pointer.
  int len = i2d_X509(x, nullptr);
  Bytes der(static_cast<size_t>(std::max(len, 0)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  if (len <= 0) return SslError("certificate encoding");
  return std::make_pair(std::move(key), std::move(der));
}

// Ed25519 hashes internally, so no digest is named and the message is signed in one call. An empty
// result means failure.
Bytes Ed25519Sign(EVP_PKEY* key, ByteView msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 64;
  Bytes sig(64);
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size()) != 1)
    sig.clear();
  EVP_MD_CTX_free(ctx);
  return sig;
}

// What the ClientHello tells the REALITY server.
struct HelloInfo {
  tls::ParsedClientHello parsed;
  Bytes message;          // the handshake message, header included
  std::string sni;
  Bytes reality_share;    // the X25519 public key the session ID is sealed to
  Bytes x25519_share;     // the plain X25519 share used for the handshake, if any
};

// Extracts what authorisation and the key exchange need. A hello or key_share that does not parse
// is an error, while an absent or malformed server name just leaves `sni` empty.
Result<HelloInfo> ReadHelloInfo(ByteView message) {
  HelloInfo h;
  auto parsed = tls::ParseClientHello(message);
  if (!parsed) return parsed.error();
  h.parsed = std::move(*parsed);
  h.message.assign(message.begin(), message.end());
  if (const auto* e = h.parsed.Find(tls::ext::ServerName)) {
    Reader r(e->body), list;
    uint8_t type = 0;
    ByteView name;
    if (r.vec16(list) && list.u8(type) && list.vec16(name)) h.sni.assign(name.begin(), name.end());
  }
  if (const auto* e = h.parsed.Find(tls::ext::KeyShare)) {
    Reader r(e->body), list;
    if (!r.vec16(list)) return Error::New(kComponent, "bad key_share");
    Bytes hybrid_x25519;
    while (!list.empty()) {
      uint16_t g = 0;
      ByteView k;
      if (!list.u16(g) || !list.vec16(k)) return Error::New(kComponent, "bad key_share");
      // The first share of the right size counts; repeats and other groups are skipped.
      if (g == tls::group::X25519 && k.size() == 32 && h.x25519_share.empty()) {
        h.x25519_share.assign(k.begin(), k.end());
      } else if (g == tls::group::X25519MlKem768 && k.size() == 1216 && hybrid_x25519.empty()) {
        // A hybrid share is 1184 bytes of ML-KEM-768 key followed by 32 bytes of X25519 key, 1216
        // in all, so the last 32 are the part wanted.
        hybrid_x25519.assign(k.end() - 32, k.end());
      }
    }
    // As a REALITY server reads the hello: the x25519 share wherever it stands in the list (a
    // hybrid share before it carries a key of its own); the hybrid's X25519 half only without one.
    h.reality_share = !h.x25519_share.empty() ? h.x25519_share : hybrid_x25519;
  }
  return h;
}

// The server side of one authorised connection. Handshake() must succeed before reads and writes
// work. Ciphertext waits in rbuf_ from rpos_ on, and decrypted bytes wait in plain_ from
// plain_pos_ on.
class RealityStream final : public tls::SecureStream {
 public:
  // `mldsa65_key`: the ML-DSA-65 private key the certificate is also signed with, or empty.
  RealityStream(stream::StreamPtr tcp, HelloInfo hello, Secret auth_key, Bytes leftover, Bytes mldsa65_key)
      : tcp_(std::move(tcp)),
        hello_(std::move(hello)),
        auth_key_(std::move(auth_key)),
        mldsa65_key_(std::move(mldsa65_key)),
        rbuf_(std::move(leftover)) {}

  // Runs the TLS 1.3 server handshake in one round trip. The order of the transcript additions is
  // critical: each secret, signature and MAC covers the messages added up to that point, and
  // moving an Add changes the keys or the verification.
  Task<Result<void>> Handshake() override {
    const Hash h = Hash::Sha256;
    auto mine = tls::KeyShare::Generate(tls::group::X25519);
    if (!mine) co_return mine.error();
    auto shared = mine->Agree(hello_.x25519_share);
    if (!shared) co_return shared.error();
    tls::Transcript t;
    t.SetHash(h);
    t.Add(hello_.message);

    Bytes sh_body;
    {
      Writer w(sh_body);
      w.u16(0x0303);
      Bytes random(32);
      KH_CO_TRY(tls::RandomBytes(random));
      w.bytes(random);
      size_t s = w.Open(1);
      // A TLS 1.3 client requires its session ID to be echoed unchanged.
      w.bytes(hello_.parsed.session_id);
      w.Close(s);
      w.u16(0x1301);
      w.u8(0);
      // Nested lengths are filled in when closed: with a 32-byte share the inner length is 32, the
      // key_share body 36 and the whole extension block 46 bytes.
      size_t e = w.Open(2);
      w.u16(tls::ext::SupportedVersions);
      w.u16(2);
      w.u16(0x0304);
      w.u16(tls::ext::KeyShare);
      size_t k = w.Open(2);
      w.u16(tls::group::X25519);
      size_t kk = w.Open(2);
      w.bytes(mine->public_key());
      w.Close(kk);
      w.Close(k);
      w.Close(e);
    }
    Bytes sh = HandshakeMessage(HandshakeType::ServerHello, sh_body);
    t.Add(sh);
    Bytes out;
    AppendRecord(out, 22, sh);
    const uint8_t ccs = 1;
    // Sent in the clear for middlebox compatibility. It is not a handshake message and so stays
    // out of the transcript.
    AppendRecord(out, 20, ByteView(&ccs, 1));

    Bytes zeros(32, 0);
    // Without a pre-shared key, TLS 1.3 starts its key schedule from 32 zero bytes.
    Secret early = tls::HkdfExtract(h, {}, zeros);
    Secret derived = tls::DeriveSecret(h, early, "derived", tls::HashOf(h, {}));
    Secret hs = tls::HkdfExtract(h, derived, *shared);
    // This hash covers ClientHello and ServerHello only, so it has to be taken before
    // EncryptedExtensions is added.
    Bytes th = t.Current();
    Secret c_hs = tls::DeriveSecret(h, hs, "c hs traffic", th);
    Secret s_hs = tls::DeriveSecret(h, hs, "s hs traffic", th);
    auto w_hs = Aead(s_hs, true);
    if (!w_hs) co_return w_hs.error();

    // An empty extension list: no ALPN is answered, which is why alpn_ stays empty.
    Bytes ee_body = {0, 0};
    Bytes ee = HandshakeMessage(HandshakeType::EncryptedExtensions, ee_body);
    t.Add(ee);

    auto cert = RealityCertificate(auth_key_, hello_.sni, mldsa65_key_, hello_.message, sh);
    if (!cert) co_return cert.error();
    Bytes cert_body;
    {
      Writer w(cert_body);
      w.u8(0);
      size_t list = w.Open(3);
      size_t c = w.Open(3);
      w.bytes(cert->second);
      w.Close(c);
      w.u16(0);
      w.Close(list);
    }
    Bytes cert_msg = HandshakeMessage(HandshakeType::Certificate, cert_body);
    t.Add(cert_msg);

    // TLS 1.3 signs 64 spaces, the label, a zero byte and the transcript hash, here 64 + 33 + 1 +
    // 32 = 130 bytes. This is a real signature by the certificate's key, in contrast to the HMAC
    // in the certificate's signature field.
    Bytes content(64, 0x20);
    std::string_view label = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), label.begin(), label.end());
    content.push_back(0);
    Bytes tc = t.Current();
    content.insert(content.end(), tc.begin(), tc.end());
    Bytes signature = Ed25519Sign(cert->first.get(), content);
    if (signature.empty()) co_return SslError("CertificateVerify signing");
    Bytes cv_body;
    {
      Writer w(cv_body);
      w.u16(tls::sig::Ed25519);
      size_t s = w.Open(2);
      w.bytes(signature);
      w.Close(s);
    }
    Bytes cv = HandshakeMessage(HandshakeType::CertificateVerify, cv_body);
    t.Add(cv);
    // The MAC covers the transcript through CertificateVerify, so it is computed before this
    // message is added itself.
    Bytes fin = HandshakeMessage(HandshakeType::Finished,
                                 tls::Hmac(h, tls::HkdfExpandLabel(h, s_hs, "finished", {}, 32), t.Current()));
    t.Add(fin);
    Bytes flight = ee;
    flight.insert(flight.end(), cert_msg.begin(), cert_msg.end());
    flight.insert(flight.end(), cv.begin(), cv.end());
    flight.insert(flight.end(), fin.begin(), fin.end());
    // The four messages share one encrypted record, appended after ServerHello and
    // ChangeCipherSpec so that a single write carries the whole flight.
    KH_CO_TRY(w_hs->Seal(22, flight, out));
    KH_CO_TRY(co_await tcp_->write(asio::buffer(out)));

    // Application secrets cover the transcript through the server's Finished. The client's
    // Finished is not added, so the same transcript also serves to check it below.
    Bytes th_fin = t.Current();
    Secret derived2 = tls::DeriveSecret(h, hs, "derived", tls::HashOf(h, {}));
    Secret master = tls::HkdfExtract(h, derived2, zeros);
    Secret c_ap = tls::DeriveSecret(h, master, "c ap traffic", th_fin);
    Secret s_ap = tls::DeriveSecret(h, master, "s ap traffic", th_fin);

    // The client's flight: [ChangeCipherSpec], Finished.
    auto r_hs = Aead(c_hs, false);
    if (!r_hs) co_return r_hs.error();
    Bytes hsbuf;
    while (true) {
      auto rec = co_await ReadRecord();
      if (!rec) co_return rec.error();
      if ((*rec)[0] == 20) continue;
      uint8_t type = 0;
      std::span<uint8_t> pt;
      KH_CO_TRY(r_hs->Open(*rec, type, pt));
      if (type == 21) co_return Error::New(kComponent, "client alert ", pt.size() == 2 ? pt[1] : 0);
      // A message may be split over records, so bytes collect until the header and the announced
      // length are there. A SHA-256 Finished is complete at 4 + 32 = 36 bytes.
      hsbuf.insert(hsbuf.end(), pt.begin(), pt.end());
      if (hsbuf.size() < 4) continue;
      size_t len = static_cast<size_t>(hsbuf[1]) << 16 | static_cast<size_t>(hsbuf[2]) << 8 | hsbuf[3];
      if (hsbuf.size() < 4 + len) continue;
      if (hsbuf[0] != static_cast<uint8_t>(HandshakeType::Finished))
        co_return Error::New(kComponent, "unexpected client handshake message");
      Bytes want = tls::Hmac(h, tls::HkdfExpandLabel(h, c_hs, "finished", {}, 32), t.Current());
      // Comparing the lengths first keeps std::equal within the received bytes.
      if (len != want.size() || !std::equal(want.begin(), want.end(), hsbuf.begin() + 4))
        co_return Error::New(kComponent, "client Finished does not verify");
      break;
    }
    auto r_ap = Aead(c_ap, false);
    auto w_ap = Aead(s_ap, true);
    if (!r_ap || !w_ap) co_return Error::New(kComponent, "traffic keys");
    read_ = std::move(*r_ap);
    write_ = std::move(*w_ap);
    // Set last, once both traffic keys are in place; read_some and write refuse to run before
    // that.
    open_ = true;
    co_return Ok();
  }

  uint16_t version() const override { return open_ ? 0x0304 : 0; }
  const std::string& negotiated_protocol() const override { return alpn_; }
  // Returns the unread rest of the last decrypted record. It does not look at detached_, so it
  // works before or after take_raw_input.
  buf::MultiBuffer take_plaintext() override {
    auto mb = ToMulti(ByteView(plain_.data() + plain_pos_, plain_.size() - plain_pos_));
    plain_.clear();
    plain_pos_ = 0;
    return mb;
  }
  buf::MultiBuffer take_raw_input() override {
    detached_ = true;
    // This is everything after the last record ReadRecord gave out, possibly including part of a
    // record.
    auto mb = ToMulti(ByteView(rbuf_.data() + rpos_, rbuf_.size() - rpos_));
    rbuf_.clear();
    rpos_ = 0;
    return mb;
  }
  bool is_reality() const override { return true; }

  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    if (!open_ || detached_) co_return Error::New(kComponent, "REALITY stream not usable");
    // Loops until there is data to give, so ChangeCipherSpec and empty application records do not
    // surface as zero-byte reads.
    while (plain_pos_ == plain_.size()) {
      auto rec = co_await ReadRecord();
      if (!rec) co_return rec.error();
      if ((*rec)[0] == 20) continue;
      uint8_t type = 0;
      std::span<uint8_t> pt;
      KH_CO_TRY(read_.Open(*rec, type, pt));
      if (type == 21) {
        // Alert description 0 is close_notify, an orderly end; other alerts become errors.
        if (pt.size() == 2 && pt[1] == 0) co_return Error(make_error_code(asio::error::eof));
        co_return Error::New(kComponent, "client alert ", pt.size() == 2 ? pt[1] : 0);
      }
      if (type != 23) continue;  // post-handshake messages are not used by the clients served
      plain_.assign(pt.begin(), pt.end());
      plain_pos_ = 0;
    }
    // A record larger than the caller's buffers is given out in pieces: 100 bytes read into 40
    // leave plain_pos_ at 40 and 60 bytes for later calls.
    size_t n = CopyOut(ByteView(plain_.data() + plain_pos_, plain_.size() - plain_pos_), buffers);
    plain_pos_ += n;
    co_return n;
  }
  // As with TLS, writes still go through the layer after take_raw_input.
  Task<Result<void>> write(stream::ConstBuffers buffers) override {
    if (!open_) co_return Error::New(kComponent, "REALITY stream not usable");
    FlattenInto(buffers, wdata_);
    wout_.clear();
    // A record holds at most 16384 bytes of plaintext, so 40000 bytes become records of 16384,
    // 16384 and 7232, sent together in one socket write.
    for (size_t off = 0; off < wdata_.size(); off += 16384) {
      size_t n = std::min<size_t>(16384, wdata_.size() - off);
      KH_CO_TRY(write_.Seal(23, ByteView(wdata_.data() + off, n), wout_));
    }
    if (wout_.empty()) co_return Ok();
    co_return co_await tcp_->write(asio::buffer(wout_));
  }
  Task<Result<void>> shutdown_write() override {
    if (open_ && !detached_) {
      // Level 1 (warning) and description 0 (close_notify), sealed as record type 21.
      const uint8_t close_notify[2] = {1, 0};
      Bytes out;
      KH_CO_TRY(write_.Seal(21, ByteView(close_notify, 2), out));
      KH_CO_TRY(co_await tcp_->write(asio::buffer(out)));
    }
    co_return co_await tcp_->shutdown_write();
  }
  void close() override { tcp_->close(); }
  Executor get_executor() override { return tcp_->get_executor(); }
  net::Destination local_address() const override { return tcp_->local_address(); }
  net::Destination remote_address() const override { return tcp_->remote_address(); }
  Stream* lower() override { return tcp_.get(); }

 private:
  // Derives the 16-byte key and 12-byte IV of AES-128-GCM from one traffic secret. Each secret
  // serves one direction, so every call names either sealing or opening.
  static Result<tls::RecordAead> Aead(ByteView secret, bool encrypt) {
    const Hash h = Hash::Sha256;
    return tls::RecordAead::New(tls::AeadKind::Aes128Gcm, true, tls::HkdfExpandLabel(h, secret, "key", {}, 16),
                                tls::HkdfExpandLabel(h, secret, "iv", {}, 12), encrypt);
  }

  // One whole record (header included) from the input buffer, reading more as needed.
  Task<Result<Bytes>> ReadRecord() {
    while (true) {
      size_t have = rbuf_.size() - rpos_;
      if (have >= 5) {
        size_t len = static_cast<size_t>(rbuf_[rpos_ + 3]) << 8 | rbuf_[rpos_ + 4];
        // 16384 bytes of plaintext plus 256 of overhead is the TLS 1.3 limit. Checking it as soon
        // as the header is there avoids buffering for an oversized record.
        if (len > 16384 + 256) co_return Error::New(kComponent, "record too long");
        if (have >= 5 + len) {
          Bytes rec(rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_),
                    rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_ + 5 + len));
          rpos_ += 5 + len;
          if (rpos_ == rbuf_.size()) {
            rbuf_.clear();
            rpos_ = 0;
          }
          co_return rec;
        }
      }
      // Drop what has been consumed (less than one record stays) before appending: the buffer
      // stays one or two records long however long the stream runs.
      if (rpos_ > 0) {
        rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_));
        rpos_ = 0;
      }
      uint8_t tmp[16384];
      auto n = co_await tcp_->read_some(asio::buffer(tmp));
      if (!n) co_return n.error();
      rbuf_.insert(rbuf_.end(), tmp, tmp + *n);
    }
  }

  stream::StreamPtr tcp_;
  HelloInfo hello_;
  Secret auth_key_;
  Bytes mldsa65_key_;
  // Starts with the bytes AcceptReality read beyond the ClientHello, so they are processed before
  // anything new from the socket.
  Bytes rbuf_;
  size_t rpos_ = 0;
  Bytes plain_;
  size_t plain_pos_ = 0;
  Bytes wdata_, wout_;  // kept between writes
  tls::RecordAead read_, write_;
  bool open_ = false;
  bool detached_ = false;
  std::string alpn_;
};

// Copies one direction until its end, then half-closes the other side.
Task<void> Pump(stream::Stream& from, stream::Stream& to) {
  // End of stream and read errors are treated alike. Half-closing the target lets the opposite
  // direction finish what it still has to send.
  uint8_t tmp[16384];
  while (true) {
    auto n = co_await from.read_some(asio::buffer(tmp));
    if (!n) break;
    if (!co_await to.write(asio::buffer(tmp, *n))) break;
  }
  (void)co_await to.shutdown_write();
}

// Forwards the connection to the destination, bytes already read first, until both directions
// have ended.
Task<Result<void>> Forward(const RealityServerOptions& o, stream::StreamPtr tcp, Bytes already) {
  auto ex = tcp->get_executor();
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, results] = co_await resolver.async_resolve(o.dest_host, std::to_string(o.dest_port),
                                                         asio::as_tuple(asio::use_awaitable));
  if (rerr) {
    tcp->close();
    co_return Error::New(kComponent, "cannot resolve ", o.dest_host).Base(Error(rerr));
  }
  asio::ip::tcp::socket socket(ex);
  auto [cerr, ep] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  if (cerr) {
    tcp->close();
    co_return Error::New(kComponent, "cannot connect to ", o.dest_host).Base(Error(cerr));
  }
  stream::TcpStream dest(std::move(socket));
  // The bytes already read go first and unchanged, before either pump starts, so the destination
  // sees the client's stream from its first byte.
  if (auto w = co_await dest.write(asio::buffer(already)); !w) {
    tcp->close();
    co_return w.error();
  }
  // The pumps hold references to both streams, so this frame has to wait for both of them before
  // closing either.
  co_await task::Both(Pump(*tcp, dest), Pump(dest, *tcp));
  tcp->close();
  dest.close();
  co_return Ok();
}

}  // namespace

class RealityServer {
 public:
  RealityServerOptions options;
  Bytes mldsa65_key;  // private key expanded from the seed, or empty
};

Result<std::shared_ptr<RealityServer>> NewRealityServer(RealityServerOptions options) {
  using crypto::testing::kMlDsa65SeedSize;
  auto s = std::make_shared<RealityServer>();
  if (!options.mldsa65_seed.empty()) {
    if (options.mldsa65_seed.size() != kMlDsa65SeedSize)
      return Error::New(kComponent, "REALITY test server: the ML-DSA-65 seed must be 32 bytes");
    // A span of fixed size must not be built from data of another length, hence the check before
    // it.
    const std::span<const uint8_t, kMlDsa65SeedSize> seed(options.mldsa65_seed.data(), kMlDsa65SeedSize);
    s->mldsa65_key = crypto::testing::MlDsa65KeyFromSeed(seed).private_key;
  }
  s->options = std::move(options);
  return s;
}

// Has three outcomes: a ready stream for an authorised client, a null pointer once a forwarded
// connection has ended, or an error. The caller has to check for null as well as for an error.
Task<Result<std::unique_ptr<tls::SecureStream>>> AcceptReality(std::shared_ptr<RealityServer> server,
                                                               stream::StreamPtr tcp) {
  const RealityServerOptions& o = server->options;
  // Read the records that carry the ClientHello, keeping every byte for a forward.
  Bytes raw, hs;
  // Offset in `raw` of the first record not yet copied to `hs`; `raw` itself is kept whole for
  // Forward().
  size_t pos = 0;
  bool complete = false, tls_like = true;
  while (!complete && tls_like && raw.size() < kMaxHelloBytes) {
    uint8_t tmp[16384];
    auto n = co_await tcp->read_some(asio::buffer(tmp));
    if (!n) co_return n.error();
    raw.insert(raw.end(), tmp, tmp + *n);
    while (raw.size() - pos >= 5) {
      // Type 22 is a handshake record. Anything else means this is no ClientHello, and the
      // connection is forwarded.
      if (raw[pos] != 22) {
        tls_like = false;
        break;
      }
      size_t len = static_cast<size_t>(raw[pos + 3]) << 8 | raw[pos + 4];
      if (raw.size() - pos < 5 + len) break;
      hs.insert(hs.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos + 5),
                raw.begin() + static_cast<std::ptrdiff_t>(pos + 5 + len));
      pos += 5 + len;
      if (hs.size() >= 4) {
        size_t mlen = static_cast<size_t>(hs[1]) << 16 | static_cast<size_t>(hs[2]) << 8 | hs[3];
        // The hello may span several records. A header of 01 00 07 00 announces 1792 bytes, so it
        // is complete at 1796; the resize leaves exactly one message for the parser and the
        // transcript.
        if (hs.size() >= 4 + mlen) {
          hs.resize(4 + mlen);
          complete = true;
          break;
        }
      }
    }
  }

  std::optional<HelloInfo> authorised;
  Secret auth_key;
  if (complete && hs[0] == static_cast<uint8_t>(HandshakeType::ClientHello)) {
    // Called for each complete ClientHello, before authorisation, so hellos that end up being
    // forwarded are observed too.
    if (o.on_client_hello) o.on_client_hello(hs);
    auto info = ReadHelloInfo(hs);
    // The 32-byte session ID is needed for the fixed-size fill below, and the plain X25519 share
    // for the handshake: a client offering just a hybrid share is forwarded. Server names must
    // match exactly.
    bool ok = info && info->parsed.session_id.size() == 32 && !info->reality_share.empty() &&
              !info->x25519_share.empty() &&
              std::find(o.server_names.begin(), o.server_names.end(), info->sni) != o.server_names.end();
    if (ok) {
      auto shared = reality::X25519(ByteView(o.private_key.data(), 32), info->reality_share);
      ok = shared.ok();
      if (ok) {
        auth_key = reality::DeriveAuthKey(*shared, info->parsed.random);
        // The token is checked against the hello with its session ID field zeroed, since the
        // sealed bytes cannot cover themselves. A copy is used because the transcript and the
        // certificate need the original message.
        Bytes zeroed = info->message;
        std::fill(zeroed.begin() + reality::kSessionIdOffset, zeroed.begin() + reality::kSessionIdOffset + 32, 0);
        auto plain = reality::OpenSessionId(auth_key, info->parsed.random, info->parsed.session_id, zeroed);
        ok = plain.ok();
        if (ok) {
          std::array<uint8_t, 8> short_id{};
          // In the opened token, bytes 4 to 7 are the client's time in seconds, big-endian, and
          // the short ID starts at byte 8. It is compared as a full 8-byte array, zeros included.
          std::copy(plain->begin() + 8, plain->end(), short_id.begin());
          ok = std::find(o.short_ids.begin(), o.short_ids.end(), short_id) != o.short_ids.end();
          if (ok && o.max_time_diff_ms > 0) {
            const int64_t client_s = int64_t{(*plain)[4]} << 24 | int64_t{(*plain)[5]} << 16 |
                                      int64_t{(*plain)[6]} << 8 | int64_t{(*plain)[7]};
            const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
            // A limit of 60000 ms accepts a difference of 60 s in either direction and refuses 61
            // s. A limit of zero or below skips the check.
            ok = std::abs(now_s - client_s) * 1000 <= o.max_time_diff_ms;
          }
        }
      }
    }
    if (ok) authorised = std::move(*info);
  }

  if (!authorised) {
    // `server` stays in this coroutine's frame, so the options Forward() takes by reference remain
    // valid until the relay ends.
    auto f = co_await Forward(o, std::move(tcp), std::move(raw));
    if (!f) co_return f.error();
    co_return std::unique_ptr<tls::SecureStream>();
  }
  // Bytes after the record that completed the hello belong to the client's next records and go to
  // the stream's input buffer.
  Bytes leftover(raw.begin() + static_cast<std::ptrdiff_t>(pos), raw.end());
  auto s = std::make_unique<RealityStream>(std::move(tcp), std::move(*authorised), std::move(auth_key),
                                           std::move(leftover), server->mldsa65_key);
  auto h = co_await s->Handshake();
  if (!h) {
    // After authorisation a failure closes the connection and is not forwarded, as part of the
    // server's reply may already have been sent.
    s->close();
    co_return h.error();
  }
  co_return std::unique_ptr<tls::SecureStream>(std::move(s));
}

}  // namespace kh::peers
