// keelhaven_test_server: the project's own VLESS server for tests and benchmarks.
//
// Per TCP connection: the security layer (none, TLS or REALITY), the VLESS request (version 0, a
// known user, the flow in the addons), the response header (version 0, no addons), then the relay
// to the real destination: a TCP connection (command 1), a connected UDP socket with
// length-prefixed datagrams (command 2), or XUDP frames with one UDP socket per session (command
// 3). With the Vision flow the uplink is unpadded and the downlink padded, and each direction
// drops to the bare TCP socket after its block with command 2, moving bytes by kernel splice from
// then on.
//
// Connections are spread over one io_context per thread; everything of one connection runs on one
// thread, so its state needs no locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/proxy/vless/account.h"
#include "tests/peers/tls_server/tls_server.h"
#include "tests/peers/vless_server/transport.h"

namespace kh::peers::vless_server {

enum class Security { None, Tls, Reality };

struct ServerOptions {
  std::string listen = "0.0.0.0";
  uint16_t port = 443;  // 0: any free port (see Server::port)
  std::vector<vless::ID> users;
  Security security = Security::None;
  TlsServerOptions tls;
  RealityServerOptions reality;
  TransportOptions transport;  // what VLESS runs over inside the security layer
  int threads = 0;      // 0: one per CPU the process may use (affinity mask, cgroup quota)
  // A client must have completed the TLS handshake and sent its request by then, or is dropped.
  int64_t request_timeout_ms = 30000;
  bool verbose = false; // a log line per connection and per Vision switch
  // When set: every ClientHello the TLS or REALITY layer reads is appended to this file as one
  // line of hexadecimal (the handshake message, header included). Created with mode 0600.
  std::string hello_log;
};

// What the server has seen, for tests and benchmarks.
struct Counters {
  std::atomic<int64_t> accepted{0};
  std::atomic<int64_t> rejected{0};     // security or request refused
  std::atomic<int64_t> forwarded{0};    // REALITY: handed to the destination site
  std::atomic<int64_t> tcp{0};
  std::atomic<int64_t> udp{0};
  std::atomic<int64_t> xudp{0};
  std::atomic<int64_t> vision{0};
  std::atomic<int64_t> direct_uplink{0};    // Vision uplinks that moved to the bare socket
  std::atomic<int64_t> direct_downlink{0};  // Vision downlinks that moved to the bare socket
  std::atomic<int64_t> spliced_bytes{0};
};

class Server {
 public:
  // Binds, listens and starts the threads.
  static Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  const Counters& counters() const;
  size_t threads() const;  // I/O threads, each with an io_context of its own
  // Stops accepting, ends every connection and joins the threads. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Configuration from a JSON document:
//   {"listen": "0.0.0.0", "port": 443, "users": ["<uuid>", ...], "threads": 0, "verbose": false,
//    "requestTimeout": 30000 (milliseconds), "helloLog": "<file>",
//    "security": "none" | "tls" | "reality",
//    "transport": {"type": "raw" | "ws" | "httpupgrade", "path": "/"},
//    "tls": {"cert": "<pem file>", "key": "<pem file>", "alpn": ["h2", "http/1.1"]},
//    "reality": {"privateKey": "<base64url>", "shortIds": ["<hex>", ...],
//                "serverNames": ["..."], "dest": "host:port", "maxTimeDiff": 0,
//                "mldsa65Seed": "<base64url of 32 bytes>"}}
Result<ServerOptions> ParseOptionsJson(std::string_view text);
// Configuration from the command line (see Usage()); "--config FILE" reads a JSON document first,
// the other options then override it.
Result<ServerOptions> ParseArgs(int argc, char** argv);
std::string Usage();

}  // namespace kh::peers::vless_server
