/*
 * Runs a TLS client through libssl without giving it a socket: ciphertext passes through two
 * memory BIOs, and coroutines move it to and from the lower stream. Handshake builds the context
 * and connection once, then alternates between libssl and the stream; read_some and write work
 * after it succeeds. libssl's callbacks are plain functions, so they find their connection through
 * a heap-allocated state object attached to the SSL. Resumable sessions go into one mutex-guarded,
 * process-wide cache, filled by a callback and consulted while a new connection is set up.
 */
#include "core/transport/internet/tls/plain_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <list>
#include <map>
#include <mutex>

#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/shape.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";
constexpr size_t kSessionCacheSize = 128;
namespace asio = boost::asio;

// The list holds the entries with the most recently used in front, and the map finds a list node
// by key. List iterators stay valid when other nodes move or go, so the map can store them. Each
// entry owns one session reference.
class SessionCache {
 public:
  // Returns an additional reference that the caller must free, or nullptr on a miss. The count is
  // raised under the lock, otherwise an eviction on another thread could free the session first.
  SSL_SESSION* Get(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    SSL_SESSION_up_ref(it->second->second);
    return it->second->second;
  }
  // Takes over the caller's reference. A key has at most one session, so a newer one replaces and
  // frees the older.
  void Put(const std::string& key, SSL_SESSION* s) {
    std::lock_guard l(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      SSL_SESSION_free(it->second->second);
      lru_.erase(it->second);
      index_.erase(it);
    }
    lru_.emplace_front(key, s);
    index_[key] = lru_.begin();
    // With 128 entries present, a new key makes 129 and the back one goes. The index entry is
    // erased before pop_back because its key is read from that node.
    while (lru_.size() > kSessionCacheSize) {
      SSL_SESSION_free(lru_.back().second);
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
  }
  void Clear() {
    std::lock_guard l(mu_);
    for (auto& [k, s] : lru_) SSL_SESSION_free(s);
    lru_.clear();
    index_.clear();
  }
  size_t Size() {
    std::lock_guard l(mu_);
    return lru_.size();
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, SSL_SESSION*>> lru_;
  std::map<std::string, std::list<std::pair<std::string, SSL_SESSION*>>::iterator> index_;
};

// Allocated once and never destroyed, so no destructor frees sessions while the process exits.
SessionCache& Cache() {
  static SessionCache* c = new SessionCache;
  return *c;
}

int ExIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Points into the PlainClient that created it, which must therefore outlive the SSL and stay at
// the same address.
struct CallbackState {
  PlainClientSettings* settings;
  Error* verify_error;
};

// In TLS 1.3 tickets arrive after the handshake, so this can run from inside SSL_read_ex.
// Returning 0 leaves the reference with libssl, which then frees it.
int NewSession(SSL* ssl, SSL_SESSION* s) {
  auto* st = static_cast<CallbackState*>(SSL_get_ex_data(ssl, ExIndex()));
  if (!st || !st->settings->session_resumption) return 0;
  Cache().Put(st->settings->session_key, s);
  return 1;  // the cache keeps the reference
}

void KeyLogLine(const SSL* ssl, const char* line) {
  auto* st = static_cast<CallbackState*>(SSL_get_ex_data(ssl, ExIndex()));
  if (st && st->settings->key_log) st->settings->key_log->WriteLine(line);
}

// Stands in for libssl's chain building: it hands the DER certificates, leaf first, to the
// settings' verify function. A refusal is kept in verify_error, since libssl itself gets just the
// 0.
int CustomVerify(X509_STORE_CTX* x, void* arg) {
  auto* st = static_cast<CallbackState*>(arg);
  std::vector<Bytes> chain;
  auto add = [&](X509* c) {
    unsigned char* p = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself, hence the OPENSSL_free.
    int n = i2d_X509(c, &p);
    if (n > 0) chain.emplace_back(p, p + n);
    OPENSSL_free(p);
  };
  if (X509* leaf = X509_STORE_CTX_get0_cert(x)) add(leaf);
  // The untrusted list can contain the leaf too; the pointer comparison keeps it from appearing
  // twice.
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(x))
    for (int i = 0; i < sk_X509_num(rest); ++i)
      if (sk_X509_value(rest, i) != X509_STORE_CTX_get0_cert(x)) add(sk_X509_value(rest, i));
  if (auto r = st->settings->verify(chain); !r) {
    *st->verify_error = r.error();
    return 0;
  }
  return 1;
}

std::string OpenSslCipherList(std::string_view iana_names) {
  // Map IANA suite names to libssl's names; names libssl does not know are skipped.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Security level 0 keeps libssl from filtering weaker suites out of the list that names are
  // looked up in.
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  std::string out;
  size_t start = 0;
  // The <= lets the last name through and still ends the loop: for "A:B" start goes 0, 2, 4, and 4
  // exceeds the size 3.
  while (start <= iana_names.size()) {
    size_t colon = iana_names.find(':', start);
    if (colon == std::string_view::npos) colon = iana_names.size();
    std::string_view name = iana_names.substr(start, colon - start);
    for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
      const char* std_name = SSL_CIPHER_standard_name(c);
      if (std_name && name == std_name) {
        if (!out.empty()) out += ':';
        out += SSL_CIPHER_get_name(c);
      }
    }
    start = colon + 1;
  }
  SSL_CTX_free(ctx);
  return out;
}

const char* GroupName(uint16_t g) {
  switch (g) {
    case group::Secp256r1: return "P-256";
    case group::Secp384r1: return "P-384";
    case group::Secp521r1: return "P-521";
    case group::X25519: return "X25519";
    default: return nullptr;  // the hybrid groups are beyond libssl 3.0
  }
}
}  // namespace

void ClearSessionCache() { Cache().Clear(); }
size_t SessionCacheSize() { return Cache().Size(); }

PlainClient::PlainClient(stream::StreamPtr lower, PlainClientSettings settings)
    : lower_(std::move(lower)), settings_(std::move(settings)) {}

// The state must be fetched and deleted while the SSL still exists. SSL_free also releases both
// BIOs, and SSL_CTX_free accepts null, so a client that never ran Setup is fine here.
PlainClient::~PlainClient() {
  if (ssl_) {
    delete static_cast<CallbackState*>(SSL_get_ex_data(ssl_, ExIndex()));
    SSL_free(ssl_);
  }
  SSL_CTX_free(ctx_);
}

// Picks the most specific cause: the custom verifier's error, then libssl's certificate result,
// then the error queue. The queue is cleared because it belongs to the thread, and leftovers would
// mislead a later SSL_get_error on another connection.
Error PlainClient::SslError(std::string_view what) {
  if (verify_error_) return verify_error_;
  if (ssl_ && SSL_get_verify_result(ssl_) != X509_V_OK)
    return Error::New(kComponent, "x509: ", X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(kComponent, what, e ? ": " : "", buf);
}

Result<void> PlainClient::Setup() {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return SslError("tls: libssl setup");
  if (settings_.min_version) SSL_CTX_set_min_proto_version(ctx_, settings_.min_version);
  if (settings_.max_version) SSL_CTX_set_max_proto_version(ctx_, settings_.max_version);
  if (!settings_.cipher_suites.empty()) {
    std::string list = OpenSslCipherList(settings_.cipher_suites);
    // When no name was recognised the list stays empty and libssl keeps its default suites; the
    // groups below follow the same rule.
    if (!list.empty()) SSL_CTX_set_cipher_list(ctx_, list.c_str());
  }
  std::string groups;
  for (uint16_t g : settings_.curves)
    if (const char* n = GroupName(g)) groups += (groups.empty() ? "" : ":") + std::string(n);
  if (!groups.empty()) SSL_CTX_set1_groups_list(ctx_, groups.c_str());
  auto* state = new CallbackState{&settings_, &verify_error_};
  if (settings_.verify) {
    SSL_CTX_set_cert_verify_callback(ctx_, CustomVerify, state);
    // Without SSL_VERIFY_PEER a client handshake would carry on after a failed verification.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  } else {
    if (settings_.roots) SSL_CTX_set1_cert_store(ctx_, settings_.roots->get());
    else SSL_CTX_set_default_verify_paths(ctx_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  if (settings_.key_log) SSL_CTX_set_keylog_callback(ctx_, KeyLogLine);
  if (settings_.session_resumption) {
    // Sessions reach NewSession but are not stored in the context, which lives just as long as
    // this one connection.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_, NewSession);
  } else {
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  }
  ssl_ = SSL_new(ctx_);
  if (!ssl_) {
    delete state;
    return SslError("tls: libssl setup");
  }
  SSL_set_ex_data(ssl_, ExIndex(), state);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty read BIO must mean "retry later" and not end of file: the loops in Handshake and
  // read_some depend on getting SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_connect_state(ssl_);
  const std::string& name = settings_.server_name;
  const bool ip = IsIpLiteral(name);
  // Server name indication carries host names, not IP addresses, so a literal is left out of the
  // hello.
  if (!name.empty() && !ip) SSL_set_tlsext_host_name(ssl_, name.c_str());
  // libssl checks the name only when it also verifies the chain; a custom verify function replaces
  // both checks.
  if (!settings_.verify && !name.empty()) {
    if (ip) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
    else SSL_set1_host(ssl_, name.c_str());
  }
  if (!settings_.alpn.empty()) {
    Bytes protos;
    for (const auto& p : settings_.alpn) {
      // ALPN's wire form puts a length byte before each name: "h2" becomes 02 68 32, and "h2" with
      // "http/1.1" takes 3 + 9 = 12 bytes.
      protos.push_back(static_cast<uint8_t>(p.size()));
      protos.insert(protos.end(), p.begin(), p.end());
    }
    SSL_set_alpn_protos(ssl_, protos.data(), static_cast<unsigned>(protos.size()));
  }
  if (settings_.session_resumption)
    if (SSL_SESSION* s = Cache().Get(settings_.session_key)) {
      SSL_set_session(ssl_, s);
      // SSL_set_session took its own reference, so the one from Get is given back.
      SSL_SESSION_free(s);
    }
  return Ok();
}

// Moves what libssl has produced to the lower stream in one write. Reads never come here, so a
// pending read does not touch outbuf_; two overlapping writes would share it.
Task<Result<void>> PlainClient::FlushOut() {
  size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) co_return Ok();
  outbuf_.resize(pending);
  int n = BIO_read(wbio_, outbuf_.data(), static_cast<int>(pending));
  if (n <= 0) co_return Ok();
  co_return co_await lower_->write(asio::buffer(outbuf_.data(), static_cast<size_t>(n)));
}

// Adds one chunk of ciphertext to the read BIO. It may hold part of a record or several; whatever
// libssl does not take stays there.
Task<Result<void>> PlainClient::ReadIn() {
  inbuf_.resize(64 * 1024);
  auto n = co_await lower_->read_some(asio::buffer(inbuf_));
  if (!n) co_return n.error();
  BIO_write(rbio_, inbuf_.data(), static_cast<int>(*n));
  co_return Ok();
}

Task<Result<void>> PlainClient::Handshake() {
  if (ssl_) co_return Error::New(kComponent, "tls: handshake already run");
  KH_CO_TRY(Setup());
  while (true) {
    int r = SSL_do_handshake(ssl_);
    // Flushing comes before the result is examined: it sends the hello before waiting for an
    // answer, the last flight on success and the alert on failure.
    KH_CO_TRY(co_await FlushOut());
    if (r == 1) break;
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ) co_return SslError("tls: handshake failed");
    auto in = co_await ReadIn();
    if (!in) co_return Error::New(kComponent, "tls: connection closed during the handshake").Base(in.error());
  }
  version_ = static_cast<uint16_t>(SSL_version(ssl_));
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  if (proto) alpn_.assign(reinterpret_cast<const char*>(proto), len);
  reused_ = SSL_session_reused(ssl_) == 1;
  open_ = true;
  co_return Ok();
}

Task<Result<size_t>> PlainClient::read_some(stream::MutableBuffers buffers) {
  if (detached_) co_return Error::New(kComponent, "tls: reading after the switch to the raw stream");
  if (!open_) co_return Error::New(kComponent, "tls: handshake not complete");
  // Fills the first buffer alone; a short read is normal for read_some.
  asio::mutable_buffer b = buffers[0];
  while (true) {
    size_t got = 0;
    int r = SSL_read_ex(ssl_, b.data(), b.size(), &got);
    if (r == 1) co_return got;
    int e = SSL_get_error(ssl_, r);
    // The peer's close_notify is the orderly end. A lower stream that stops without it returns its
    // own error through ReadIn.
    if (e == SSL_ERROR_ZERO_RETURN) co_return ErrEOF();
    if (e != SSL_ERROR_WANT_READ) co_return SslError("tls: read failed");
    // One read may complete no application data, for example half a record or a session ticket, so
    // the loop asks libssl again.
    KH_CO_TRY(co_await ReadIn());
  }
}

Task<Result<void>> PlainClient::write(stream::ConstBuffers buffers) {
  // Writes still go through libssl after take_raw_input, until the flow switches them too.
  if (!open_) co_return Error::New(kComponent, "tls: handshake not complete");
  // The buffers are sealed into the write BIO first and leave together in the single flush.
  for (const auto& b : buffers) {
    if (b.size() == 0) continue;
    size_t done = 0;
    if (SSL_write_ex(ssl_, b.data(), b.size(), &done) != 1) co_return SslError("tls: write failed");
  }
  co_return co_await FlushOut();
}

Task<Result<void>> PlainClient::shutdown_write() {
  // After take_raw_input the layer must not add a close_notify to a stream the caller now reads
  // and writes directly.
  if (open_ && !detached_) {
    SSL_shutdown(ssl_);
    KH_CO_TRY(co_await FlushOut());
  }
  co_return co_await lower_->shutdown_write();
}

// SSL_pending counts the decrypted rest of the current record, so this read needs no input. If 100
// bytes of a 1000-byte record were read, it returns 900.
buf::MultiBuffer PlainClient::take_plaintext() {
  buf::MultiBuffer mb;
  if (!ssl_) return mb;
  int pending = SSL_pending(ssl_);
  if (pending > 0) {
    Bytes b(static_cast<size_t>(pending));
    size_t got = 0;
    if (SSL_read_ex(ssl_, b.data(), b.size(), &got) == 1) buf::MergeBytes(mb, ByteView(b.data(), got));
  }
  return mb;
}

buf::MultiBuffer PlainClient::take_raw_input() {
  buf::MultiBuffer mb;
  // Set before the early return, so read_some is refused from here on even when there was nothing
  // to hand over.
  detached_ = true;
  if (!rbio_) return mb;
  size_t pending = BIO_ctrl_pending(rbio_);
  if (pending) {
    Bytes b(pending);
    int n = BIO_read(rbio_, b.data(), static_cast<int>(pending));
    if (n > 0) buf::MergeBytes(mb, ByteView(b.data(), static_cast<size_t>(n)));
  }
  return mb;
}

}  // namespace kh::tls
