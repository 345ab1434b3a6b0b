// The "tun" inbound: opens the device, runs the packet loop on it, and hands every TCP
// connection and UDP session to the dispatcher with the destination the host addressed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/session/context.h"
#include "core/common/session/session.h"
#include "core/core/features/inbound.h"
#include "core/core/features/routing.h"
#include "core/proxy/tun/config.h"
#include "core/proxy/tun/stack.h"

namespace kh::core::policy {
class Manager;
}

namespace kh::tun {

class LinuxTun;

class Handler final : public core::inbound::Proxy, public std::enable_shared_from_this<Handler> {
 public:
  // `ctx`: the creating context (its inbound record gives the tag, its content record the
  // sniffing settings). `idle`: the connection-idle limit of the configured user level.
  Handler(Config config, Context ctx, Executor ex, std::shared_ptr<core::routing::Dispatcher> dispatcher,
          std::chrono::nanoseconds idle);
  ~Handler() override;

  // Init: the features the handler needs, once the instance has them.
  void Init(std::shared_ptr<core::routing::Dispatcher> dispatcher, std::chrono::nanoseconds idle);

  std::vector<net::Network> Network() const override { return {}; }
  Result<void> Start() override;
  Result<void> Close() override;

  // Serves one TCP connection or UDP session until it is over.
  Task<void> HandleConnection(Flow flow);

  const std::string& DeviceName() const;
  Stack* GetStack() { return stack_.get(); }

 private:
  Config config_;
  Context ctx_;
  // The parent of every flow's context; Close cancels it, which ends the flows still running.
  std::mutex flowsMu_;
  Context flows_;
  Context::CancelFunc endFlows_;
  Executor ex_;
  std::shared_ptr<core::routing::Dispatcher> dispatcher_;
  std::chrono::nanoseconds idle_;
  std::string tag_;
  session::SniffingRequest sniffing_;
  std::unique_ptr<LinuxTun> tun_;
  std::unique_ptr<Stack> stack_;
  std::string name_;
};

// Registers the "tun" record with the configuration loader and the handler's creator with the
// core (the handler takes the instance's dispatcher and policy manager).
Result<void> RegisterTun();

}  // namespace kh::tun
