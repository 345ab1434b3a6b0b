// PlainClient: the plain TLS client of the fingerprint "unsafe", OpenSSL libssl over memory
// BIOs, with the same SecureStream interface as the engine.
//
// Bytes read from the stream beneath go into libssl's read BIO; libssl (read-ahead off) takes
// one record at a time from it, so what it has not taken is the raw unread input, and what it
// has decrypted but not handed out (SSL_pending) is the buffered plaintext. Bytes libssl writes
// while reading (a KeyUpdate answer) wait in the write BIO for the next write.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/internet/tls/keylog.h"
#include "core/transport/internet/tls/secure_stream.h"
#include "core/transport/internet/tls/verify.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace kh::tls {

struct PlainClientSettings {
  std::string server_name;
  std::vector<std::string> alpn;
  std::shared_ptr<const TrustStore> roots;  // nullptr: the system roots
  // When set, replaces libssl's verification entirely (pinning, name lists).
  std::function<Result<void>(std::span<const Bytes> chain)> verify;
  uint16_t min_version = 0;  // 0: library default
  uint16_t max_version = 0;
  std::string cipher_suites;  // colon-separated IANA names (TLS 1.2); unknown names are skipped
  std::vector<uint16_t> curves;
  std::shared_ptr<KeyLog> key_log;
  bool session_resumption = false;
  std::string session_key;  // the shared session cache's key (server name and verification)
};

class PlainClient final : public SecureStream {
 public:
  PlainClient(stream::StreamPtr lower, PlainClientSettings settings);
  ~PlainClient() override;

  Task<Result<void>> Handshake() override;
  uint16_t version() const override { return version_; }
  const std::string& negotiated_protocol() const override { return alpn_; }
  buf::MultiBuffer take_plaintext() override;
  buf::MultiBuffer take_raw_input() override;
  bool session_reused() const { return reused_; }

  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override;
  Task<Result<void>> write(stream::ConstBuffers buffers) override;
  Task<Result<void>> shutdown_write() override;
  void close() override { lower_->close(); }
  Executor get_executor() override { return lower_->get_executor(); }
  net::Destination local_address() const override { return lower_->local_address(); }
  net::Destination remote_address() const override { return lower_->remote_address(); }
  Stream* lower() override { return lower_.get(); }

 private:
  Result<void> Setup();
  Task<Result<void>> FlushOut();
  Task<Result<void>> ReadIn();
  Error SslError(std::string_view what);

  stream::StreamPtr lower_;
  PlainClientSettings settings_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bio_st* rbio_ = nullptr;  // owned by ssl_
  bio_st* wbio_ = nullptr;
  Error verify_error_;
  uint16_t version_ = 0;
  std::string alpn_;
  bool open_ = false;
  bool detached_ = false;
  bool reused_ = false;
  std::vector<uint8_t> inbuf_;
  std::vector<uint8_t> outbuf_;
};

// The process-wide client session cache (128 entries, least recently used first out), used only
// by the plain client with session resumption on.
void ClearSessionCache();
size_t SessionCacheSize();

}  // namespace kh::tls
