// The "socks" inbound: a SOCKS5 server (RFC 1928, user/password per RFC 1929) on the inbound's
// own address and ports. CONNECT hands the stream to the dispatcher with the requested
// destination (a domain stays a domain, for the router and the outbound to resolve); UDP
// ASSOCIATE relays the client's datagrams as one UDP flow per destination for as long as its
// TCP connection stays open.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/session/context.h"
#include "core/common/session/session.h"
#include "core/core/features/inbound.h"
#include "core/core/features/routing.h"
#include "core/proxy/socks/inbound_config.h"

namespace kh::socks {

class InboundHandler final : public core::inbound::Proxy, public std::enable_shared_from_this<InboundHandler> {
 public:
  // `ctx`: the creating context (its inbound record gives the tag, its content record the
  // sniffing settings). `listen` and `ports`: where to accept connections.
  InboundHandler(InboundConfig config, Context ctx, Executor ex, net::Address listen, std::vector<net::Port> ports);
  ~InboundHandler() override;

  // The features the handler needs, once the instance has them.
  void Init(std::shared_ptr<core::routing::Dispatcher> dispatcher, std::chrono::nanoseconds handshake,
            std::chrono::nanoseconds idle);

  // The handler listens by itself: the inbound handler creates no workers for it.
  std::vector<net::Network> Network() const override { return {}; }
  Result<void> Start() override;
  Result<void> Close() override;

  // The ports listened on (after Start).
  std::vector<net::Port> LocalPorts() const;

  struct Listener;
  struct Connection;

 private:
  // Accepts until the listener is closed; each connection holds the handler while it is served,
  // the accept loop does not.
  static Task<void> Accept(std::weak_ptr<InboundHandler> weak, Executor ex, std::shared_ptr<Listener> l);
  static Task<void> ServeWith(std::shared_ptr<InboundHandler> self, std::shared_ptr<Connection> c);
  Task<void> Serve(std::shared_ptr<Connection> c);
  // Runs after a successful handshake.
  Task<void> Connect(std::shared_ptr<Connection> c, net::Destination dest);
  Task<void> Associate(std::shared_ptr<Connection> c);
  // A flow context with the inbound, content and outbound records of connection `c`.
  Context FlowContext(const Connection& c, const Context& parent) const;

  InboundConfig config_;
  Context ctx_;
  mutable std::mutex mu_;
  Context flows_;
  Context::CancelFunc endFlows_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  Executor ex_;
  net::Address listen_;
  std::vector<net::Port> ports_;
  std::shared_ptr<core::routing::Dispatcher> dispatcher_;
  std::chrono::nanoseconds handshake_;
  std::chrono::nanoseconds idle_;
  std::string tag_;
  session::SniffingRequest sniffing_;
};

// Registers the "socks" record with the configuration loader and the handler's creator with the
// core (the handler takes the instance's dispatcher and policy manager).
Result<void> RegisterSocksInbound();

}  // namespace kh::socks
