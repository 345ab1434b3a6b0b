// Server side of TLS and REALITY for the project's test servers, on OpenSSL libssl.
//
// The accepted stream is a tls::SecureStream: take_plaintext() and take_raw_input() give what the
// server has decrypted but not delivered and what it has received but not decrypted, and lower()
// reaches the TCP stream, so a Vision server can continue on the raw socket without losing a byte.
// Only the read side leaves the layer with take_raw_input(): writes still go through it, because
// a Vision server switches its write side later, with its own direct block.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/stream/stream.h"
#include "core/common/task/task.h"
#include "core/transport/internet/tls/secure_stream.h"

namespace kh::peers {

// Called with every ClientHello handshake message a server reads (its 4-byte header included),
// before the server answers it. Connections on several threads may call it at the same time.
using ClientHelloObserver = std::function<void(std::span<const uint8_t> message)>;

struct TlsServerOptions {
  std::string cert_file;           // PEM chain
  std::string key_file;            // PEM private key
  std::vector<std::string> alpn;   // protocols the server accepts, in preference order
  uint16_t min_version = 0x0303;   // TLS 1.2
  uint16_t max_version = 0x0304;   // TLS 1.3
  ClientHelloObserver on_client_hello;  // optional
};

struct RealityServerOptions {
  std::array<uint8_t, 32> private_key{};            // X25519
  std::vector<std::array<uint8_t, 8>> short_ids;    // accepted short IDs
  std::vector<std::string> server_names;            // accepted SNI values
  std::string dest_host;                            // where everyone else is forwarded
  uint16_t dest_port = 443;
  int64_t max_time_diff_ms = 0;                     // 0: any client time is accepted
  std::vector<uint8_t> mldsa65_seed;                // 32 bytes: also sign with ML-DSA-65; empty: no
  ClientHelloObserver on_client_hello;              // optional; strangers' hellos included
};

class TlsServer;
class RealityServer;

// Built once per server (loads keys and certificates); shared by the connections.
Result<std::shared_ptr<TlsServer>> NewTlsServer(TlsServerOptions options);
Result<std::shared_ptr<RealityServer>> NewRealityServer(RealityServerOptions options);

// Runs the TLS server handshake over `tcp`.
Task<Result<std::unique_ptr<tls::SecureStream>>> AcceptTls(std::shared_ptr<TlsServer> server,
                                                           stream::StreamPtr tcp);

// Reads the ClientHello from `tcp`. An authorised client (session ID opens under the shared key,
// short ID and server name accepted, time within bounds) gets a TLS 1.3 session whose Ed25519
// certificate carries the HMAC, and with an ML-DSA-65 seed also the ML-DSA-65 signature of the
// HMAC continued over both hellos in its first extension; the result is that stream. Everyone else is forwarded to the
// destination, bytes already read included, and the result is a null pointer once the forwarded
// connection has ended.
Task<Result<std::unique_ptr<tls::SecureStream>>> AcceptReality(std::shared_ptr<RealityServer> server,
                                                               stream::StreamPtr tcp);

}  // namespace kh::peers
