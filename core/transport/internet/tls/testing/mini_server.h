// Test helper: a small TLS 1.3 server made from the engine's own primitives, for the features no
// Debian server offers: certificate compression, ALPS (and the client EncryptedExtensions it
// needs) and ECH. It serves one connection: TLS_AES_128_GCM_SHA256 over x25519, an ECDSA P-256
// certificate, then echoes one message.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/transport/internet/tls/testing/test_server.h"
#include "core/transport/internet/tls/wire.h"

namespace kh::tls::testing {

struct MiniServerOptions {
  TestCert cert;                     // ECDSA P-256
  uint16_t compress_with = 0;        // a certificate compression algorithm, 0 = none
  bool alps = false;                 // answer ALPS with these settings
  Bytes alps_settings = {1, 2, 3};
  Bytes ech_private_key;             // X25519 private key of the ECH configuration; empty = no ECH
  TestCert ech_public_name_cert;     // served when ECH is refused or absent (if set)
};

struct MiniServerResult {
  bool done = false;
  std::string error;
  std::string sni;                   // the server name the handshake used (inner one with ECH)
  bool ech_accepted = false;
  bool client_alps_seen = false;     // the client sent EncryptedExtensions with ALPS
  std::string echoed;
};

class MiniServer {
 public:
  explicit MiniServer(MiniServerOptions options);
  ~MiniServer();
  uint16_t port() const { return port_; }
  MiniServerResult Wait();

 private:
  void Serve(int fd);
  MiniServerOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  MiniServerResult result_;
};

// A certificate message body compressed with `alg` (zlib, brotli or zstd).
Bytes CompressCertificateBody(uint16_t alg, ByteView plain);

// An ECHConfigList (version 0xfe0d, X25519, HKDF-SHA256 with AES-128-GCM) for `public_key`.
Bytes MakeEchConfigList(ByteView public_key, std::string_view public_name, uint8_t config_id = 1);

}  // namespace kh::tls::testing
