// The inbound handler manager and the always-on inbound handler.
//
// An inbound handler owns one inbound protocol object and the workers that listen for it. The
// inbounds of this client bring their own source of traffic and need no workers: the TUN device,
// and the SOCKS inbound, which listens by itself on the receiver's address and ports (it finds
// them in its creation context). Creating listening workers is kept as one step that refuses, by
// name, every network a protocol would need one for, so that a configuration asking for a
// listener fails at load time instead of silently listening on nothing.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/common/session/session.h"
#include "core/core/config.h"
#include "core/core/features/inbound.h"
#include "core/infra/conf/handler.h"
#include "core/transport/internet/stream_config.h"

namespace kh::app::proxyman {

// A listening worker of an inbound handler (none exist in this build; see CreateWorkers).
class Worker {
 public:
  virtual ~Worker() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
};

// The sniffing request of an inbound's "sniffing" settings, with its exclusion matchers built
// through the shared rule registries.
Result<session::SniffingRequest> BuildSniffingRequest(const conf::SniffingConfig& s);

// The workers for `networks` (what the protocol accepts) on the receiver's ports. Without a port
// list only a Unix-socket protocol needs one; with ports, one per port for TCP and one for UDP.
// Any worker asked for fails with "listening on <network> is not supported: ..." because this
// build has no listeners; a protocol that accepts none of them gets none.
Result<std::vector<std::unique_ptr<Worker>>> CreateWorkers(const conf::ReceiverConfig& receiver,
                                                           const std::vector<net::Network>& networks);

class AlwaysOnInboundHandler final : public core::inbound::Handler {
 public:
  static Result<std::shared_ptr<AlwaysOnInboundHandler>> New(const Context& ctx, const core::InboundHandlerConfig& config);

  Result<void> Start() override;
  Result<void> Close() override;
  std::string Tag() const override { return tag_; }
  core::TypedMessage ReceiverSettings() const override { return receiverConfig_; }
  core::TypedMessage ProxySettings() const override { return proxyConfig_; }
  const std::shared_ptr<core::inbound::Proxy>& proxy() const { return proxy_; }

 private:
  std::string tag_;
  core::TypedMessage receiverConfig_;
  core::TypedMessage proxyConfig_;
  std::shared_ptr<core::inbound::Proxy> proxy_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// What an inbound protocol's creation context carries: its inbound record, its content record
// (with the sniffing request) and its prepared stream settings.
transport::internet::MemoryStreamConfigPtr InboundStreamSettingsFromContext(const Context& ctx);
// The receiver settings (listen address, ports) in an inbound protocol's creation context, for a
// protocol that listens by itself; null outside one.
std::shared_ptr<const conf::ReceiverConfig> ReceiverSettingsFromContext(const Context& ctx);

// The inbound handler manager feature.
class InboundManager final : public core::inbound::Manager {
 public:
  Result<void> Start() override;
  Result<void> Close() override;
  Result<void> AddHandler(const Context& ctx, core::inbound::HandlerPtr handler) override;
  Result<core::inbound::HandlerPtr> GetHandler(const Context& ctx, std::string_view tag) override;
  std::vector<core::inbound::HandlerPtr> ListHandlers(const Context& ctx) override;
  Result<void> RemoveHandler(const Context& ctx, std::string_view tag) override;

 private:
  mutable std::shared_mutex access_;
  std::vector<core::inbound::HandlerPtr> untaggedHandlers_;
  std::map<std::string, core::inbound::HandlerPtr, std::less<>> taggedHandlers_;
  bool running_ = false;
};

// Registers the creators of both managers and of both kinds of handler.
Result<void> RegisterProxyman();

}  // namespace kh::app::proxyman
