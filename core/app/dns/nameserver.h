// Name servers of the DNS client: the system resolver, plain DNS over UDP, over TCP, over HTTPS
// (HTTP/2) and over QUIC, and the fake DNS engine.
//
// UDP, TCP, HTTPS and QUIC servers own a cache controller. Their queries go through the dispatcher as
// flows of the core (so routing decides how they leave), except the "+local" kinds, which dial a
// direct socket through the transport layer's DialSystem.
//
// One file per kind: udp_server.cpp, tcp_server.cpp (TCP and TLS), doh.cpp, doq.cpp;
// nameserver.cpp holds the cached and the stream base, the system resolver and fake DNS servers
// and NewServer.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app/dns/cache.h"
#include "core/app/dns/fakedns.h"
#include "core/app/dns/message.h"
#include "core/common/net/address.h"
#include "core/common/pipe/pipe.h"
#include "core/common/session/context.h"
#include "core/common/signal/notifier.h"
#include "core/common/stream/stream.h"
#include "core/core/features/dns.h"
#include "core/core/features/routing.h"

namespace kh::tls {
class TrustStore;
}
namespace kh::http2 {
class Connection;
}
namespace kh::quic {
class Connection;
}

namespace kh::app::dns {

using core::dns::IPOption;
using core::dns::LookupResult;

// How queries of a server reach the network. Filled in when the features exist.
struct ServerDeps {
  // May be null until resolved; dropped when the DNS client closes: the dispatcher holds the
  // router and the outbounds, which hold this client, and the cycle would keep a closed core
  // alive.
  std::atomic<std::shared_ptr<core::routing::Dispatcher>> dispatcher;
  std::shared_ptr<FakeDNSEngine> fakedns;                // may be null
  Executor executor;                                      // for background work
  Clock clock;                                            // wall clock of caches
  // Roots that DNS-over-HTTPS and DNS-over-QUIC servers' certificates must chain to; nullptr: the
  // system roots.
  std::shared_ptr<const tls::TrustStore> tls_roots;
};
using ServerDepsPtr = std::shared_ptr<ServerDeps>;

class Server {
 public:
  virtual ~Server() = default;
  virtual std::string Name() const = 0;
  virtual bool IsDisableCache() const = 0;
  // Addresses of `domain` of the families in `option`. `client_ip` (0, 4 or 16 bytes) is sent in
  // the client-subnet option. The deadline is the context's; servers add their own.
  virtual Task<Result<LookupResult>> QueryIP(Context ctx, std::string domain, std::vector<uint8_t> client_ip,
                                             IPOption option, std::chrono::milliseconds timeout) = 0;
  virtual bool IsFake() const { return false; }
  virtual bool IsLocalResolver() const { return false; }
  // Ends the server's long-lived flows (the DNS client is closing).
  virtual void Close() {}
};
using ServerPtr = std::shared_ptr<Server>;

// A server with a cache: cached lookups, stale answers, merged fetches.
class CachedServer : public Server, public std::enable_shared_from_this<CachedServer> {
 public:
  CachedServer(std::string name, CacheSettings cache, ServerDepsPtr deps);
  std::string Name() const override { return name_; }
  bool IsDisableCache() const override { return cache_->Settings().DisableCache; }
  Task<Result<LookupResult>> QueryIP(Context ctx, std::string domain, std::vector<uint8_t> client_ip,
                                     IPOption option, std::chrono::milliseconds timeout) override;
  const std::shared_ptr<CacheController>& cache() const { return cache_; }
  // Stops the cache's periodic cleanup; a server that overrides this calls it too.
  void Close() override;

 protected:
  // Sends the queries for `fqdn` (one per family) and returns at once; answers and failures reach
  // the cache controller.
  virtual void SendQuery(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                         std::chrono::steady_clock::time_point deadline) = 0;
  // Hands a parsed answer to the cache controller.
  void StoreAnswer(const std::string& fqdn, uint16_t qtype, const PartialAnswer& a);
  void ReportError(const std::string& fqdn, uint16_t qtype, Error err);
  // A query for `fqdn` and `qtype` with message ID `id`, built and packed; a failure is reported
  // to the cache controller and gives nothing.
  struct PackedQuery {
    Message message;
    std::vector<uint8_t> wire;
  };
  std::optional<PackedQuery> PackQuery(const std::string& fqdn, uint16_t qtype, uint16_t id, const QueryOptions& qo);
  // A connection to the server at `dest`: a direct socket through DialSystem when `local`, else a
  // flow through the dispatcher with the records of `ctx` (the caller adds its content record),
  // read and written on `ex`.
  Task<Result<stream::StreamPtr>> DialServer(Context ctx, net::Destination dest, bool local, Executor ex);
  // `conn` secured by the TLS engine: the Chrome shape offering `alpn`, the certificate checked
  // for `server_name` against the deps' roots. With `require_alpn` the server must choose it.
  Task<Result<stream::StreamPtr>> SecureServer(Context ctx, stream::StreamPtr conn, std::string server_name,
                                               std::string alpn, bool require_alpn);

  std::string name_;
  std::shared_ptr<CacheController> cache_;
  ServerDepsPtr deps_;

 private:
  Task<Result<LookupResult>> Fetch(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                                   std::chrono::milliseconds timeout);
  Task<Result<LookupResult>> Exchange(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                                      std::chrono::milliseconds timeout);
  struct Flight;
  std::mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

// Plain DNS over UDP through the dispatcher.
class UDPServer final : public CachedServer {
 public:
  UDPServer(net::Destination dest, CacheSettings cache, ServerDepsPtr deps);
  ~UDPServer() override;
  // Interrupts the flow to the server; a later query opens a new one.
  void Close() override;

 protected:
  void SendQuery(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                 std::chrono::steady_clock::time_point deadline) override;

 private:
  struct Pending {
    std::string fqdn;
    uint16_t qtype;
    bool had_opt;
    std::vector<uint8_t> client_ip;
    std::chrono::steady_clock::time_point expire;
    Context ctx;
  };
  // `keep` holds the server for the length of the send.
  Task<void> Send(std::shared_ptr<CachedServer> keep, Context ctx, std::string fqdn, uint16_t qtype, std::vector<uint8_t> client_ip, bool force_opt);
  static Task<void> ReadLoop(std::weak_ptr<UDPServer> weak, std::shared_ptr<pipe::Link> link);
  void HandleAnswer(std::span<const uint8_t> packet);
  Result<std::shared_ptr<pipe::Link>> EnsureLink(const Context& ctx);

  net::Destination dest_;
  std::mutex mu_;
  std::map<uint16_t, Pending> pending_;
  std::shared_ptr<pipe::Link> link_;
  std::shared_ptr<std::mutex> write_mu_ = std::make_shared<std::mutex>();
};

// DNS over TCP, and over TLS (RFC 7858), one connection per query: through the dispatcher, or a
// direct socket for the local kinds. Over TLS the engine speaks the Chrome shape with ALPN "dot"
// and checks the certificate against the system roots (ServerDeps::tls_roots in tests) for the
// server's host name, or its address when it is named by one.
class TCPServer final : public CachedServer {
 public:
  // `tls_name`: the name the server's certificate must be valid for; empty for plain TCP.
  TCPServer(net::Destination dest, bool local, CacheSettings cache, ServerDepsPtr deps, std::string tls_name = {});

 protected:
  void SendQuery(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                 std::chrono::steady_clock::time_point deadline) override;

 private:
  Task<void> Exchange(std::shared_ptr<CachedServer> keep, Context ctx, std::string fqdn, uint16_t qtype, std::vector<uint8_t> client_ip,
                      std::chrono::steady_clock::time_point deadline);
  Task<Result<std::vector<uint8_t>>> RoundTrip(Context ctx, std::vector<uint8_t> query);
  // A connection to the server (a direct socket or a dispatched flow), secured when over TLS.
  Task<Result<stream::StreamPtr>> Dial(Context ctx);

  net::Destination dest_;
  bool local_;
  std::string tls_name_;
};

// A server that sends each query on a stream of its own (an HTTP/2 request, a QUIC stream), with
// message ID 0: the stream ties the answer to its query.
class StreamServer : public CachedServer {
 protected:
  // `kind` names the protocol in log lines ("DOH", "DOQ").
  StreamServer(std::string name, std::string_view kind, CacheSettings cache, ServerDepsPtr deps);
  // One query of `qtype` for `fqdn`: builds it (with a padding option of `padding` bytes, 0 for
  // none), sends it with RoundTrip, parses and checks the answer, and stores it or reports the
  // failure to the cache controller. `keep` holds the server until then.
  Task<void> ExchangeOnStream(std::shared_ptr<CachedServer> keep, Context ctx, std::string fqdn, uint16_t qtype,
                              std::vector<uint8_t> client_ip, size_t padding,
                              std::chrono::steady_clock::time_point deadline);
  // Sends one packed query and gives the packed answer.
  virtual Task<Result<std::vector<uint8_t>>> RoundTrip(Context ctx, std::vector<uint8_t> query,
                                                       std::chrono::steady_clock::time_point deadline) = 0;

  // The one shared connection is dialled once for all queries that need it, on the subclass's
  // strand. AwaitDial waits for the running dial, calling `start` (which spawns the dial) when none
  // runs; Ok means "look at the connection again", an error is the failure of the dial waited for.
  // The dial ends with DialDone: `err` empty on success, then every waiter wakes.
  Task<Result<void>> AwaitDial(const std::function<void()>& start);
  void DialDone(Error err);
  // The DNS client has closed: a dial that completes afterwards is not kept.
  Error ClosedDialError() const;
  bool closed_ = false;

 private:
  std::string kind_;
  bool dialing_ = false;
  Error dial_error_;
  uint64_t dial_generation_ = 0;
  std::vector<std::shared_ptr<signal::Notifier>> dial_waiters_;
};

// DNS over HTTPS: one HTTP/2 connection per server, shared by all its queries, dialled again when
// it has ended and closed after 5 idle minutes. "https"/"h2c" connections are flows through the
// dispatcher, the "+local" kinds direct sockets; "https" kinds speak TLS with the Chrome shape and
// ALPN h2, "h2c" kinds cleartext HTTP/2 with prior knowledge. Each query is a POST of
// application/dns-message dressed with the browser's script-request headers.
class DoHServer final : public StreamServer {
 public:
  struct Url {
    std::string scheme;     // lower-cased: "https", "h2c", "https+local", "h2c+local"
    std::string hostport;   // as written
    std::string host;       // without port and brackets: the TLS server name
    std::string path;       // path and query, "/" when empty
    net::Destination dest;  // TCP, port 443 (TLS) or 80 (h2c) when none is given
    bool local = false;
    bool h2c = false;
  };
  static Result<Url> ParseUrl(std::string_view text);

  DoHServer(Url url, CacheSettings cache, ServerDepsPtr deps);
  ~DoHServer() override;
  // Closes the connection and ends its idle watch; no new connection is opened afterwards.
  void Close() override;

 protected:
  void SendQuery(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                 std::chrono::steady_clock::time_point deadline) override;

 private:
  // Refuses a server that would resolve its own name, then ExchangeOnStream with random padding.
  Task<void> Exchange(std::shared_ptr<CachedServer> keep, Context ctx, std::string fqdn, uint16_t qtype,
                      std::vector<uint8_t> client_ip, std::chrono::steady_clock::time_point deadline);
  // POSTs the query on the shared connection.
  Task<Result<std::vector<uint8_t>>> RoundTrip(Context ctx, std::vector<uint8_t> query,
                                               std::chrono::steady_clock::time_point deadline) override;
  Task<Result<std::shared_ptr<http2::Connection>>> GetConnection(Context ctx);
  static Task<void> DialTask(std::shared_ptr<DoHServer> self, Context ctx);
  // Closes `conn` once it has not been used for the idle time-out.
  static Task<void> IdleTask(std::weak_ptr<DoHServer> weak, std::weak_ptr<http2::Connection> conn);
  Task<Result<stream::StreamPtr>> Dial(Context ctx);

  Url url_;
  Executor strand_;  // every use of the connection runs here
  // Owned on the strand.
  std::shared_ptr<http2::Connection> conn_;
  std::chrono::steady_clock::time_point last_used_;
  std::function<void()> cancel_idle_;  // wakes the idle watch of `conn_`
};

// DNS over QUIC (RFC 9250), direct sockets only: one QUIC connection per server, opened again when
// it has ended; each query on a stream of its own, framed by a 2-byte length, with message ID 0.
class DoQServer final : public StreamServer {
 public:
  // `address` is the server's text ("quic+local://host[:port]", port 853 when none is given).
  static Result<std::shared_ptr<DoQServer>> New(std::string address, CacheSettings cache, ServerDepsPtr deps);
  ~DoQServer() override;
  // Closes the connection; no new connection is opened afterwards.
  void Close() override;

 protected:
  void SendQuery(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                 std::chrono::steady_clock::time_point deadline) override;

 private:
  DoQServer(std::string address, std::string host, net::Port port, CacheSettings cache, ServerDepsPtr deps);
  // The query framed by its length on a new stream of the shared connection.
  Task<Result<std::vector<uint8_t>>> RoundTrip(Context ctx, std::vector<uint8_t> query,
                                               std::chrono::steady_clock::time_point deadline) override;
  Task<Result<std::shared_ptr<quic::Connection>>> GetConnection(Context ctx);
  static Task<void> DialTask(std::shared_ptr<DoQServer> self, Context ctx);
  Task<Result<std::shared_ptr<quic::Connection>>> Dial(Context ctx);

  std::string host_;  // TLS server name and the name or address dialled
  net::Port port_;
  Executor strand_;  // every use of the connection runs here
  // Owned on the strand.
  std::shared_ptr<quic::Connection> conn_;
};

// The operating system's resolver; no cache of its own, TTL 300.
class LocalServer final : public Server {
 public:
  std::string Name() const override { return "localhost"; }
  bool IsDisableCache() const override { return true; }
  bool IsLocalResolver() const override { return true; }
  Task<Result<LookupResult>> QueryIP(Context ctx, std::string domain, std::vector<uint8_t> client_ip, IPOption option,
                                     std::chrono::milliseconds timeout) override;
};

// Answers with addresses of the fake DNS engine, TTL 1.
class FakeServer final : public Server {
 public:
  explicit FakeServer(ServerDepsPtr deps) : deps_(std::move(deps)) {}
  std::string Name() const override { return "FakeDNS"; }
  bool IsDisableCache() const override { return true; }
  bool IsFake() const override { return true; }
  Task<Result<LookupResult>> QueryIP(Context ctx, std::string domain, std::vector<uint8_t> client_ip, IPOption option,
                                     std::chrono::milliseconds timeout) override;

 private:
  ServerDepsPtr deps_;
};

// A recognised kind this build cannot query yet.
class UnimplementedServer final : public Server {
 public:
  UnimplementedServer(std::string name, std::string kind) : name_(std::move(name)), kind_(std::move(kind)) {}
  std::string Name() const override { return name_; }
  bool IsDisableCache() const override { return true; }
  Task<Result<LookupResult>> QueryIP(Context, std::string, std::vector<uint8_t>, IPOption,
                                     std::chrono::milliseconds) override;

 private:
  std::string name_;
  std::string kind_;
};

// The record types a lookup with `o` asks for: A, AAAA, or both in this order.
std::vector<uint16_t> QueryTypes(IPOption o);

// Creates the server for an address text (see the kinds above). `port` 0 takes the kind's
// default (53).
Result<ServerPtr> NewServer(const net::Endpoint& address, CacheSettings cache, ServerDepsPtr deps);

}  // namespace kh::app::dns
