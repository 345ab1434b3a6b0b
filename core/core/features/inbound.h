// The inbound handler manager feature and the inbound handler interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core/config.h"
#include "core/core/feature.h"
#include "core/common/net/address.h"
#include "core/common/session/context.h"

namespace kh::core::inbound {

// An inbound protocol. Protocols with listening workers accept connections through the
// handler; protocols with their own source of traffic (the TUN device) only start and close.
class Proxy : public virtual Object {
 public:
  virtual std::vector<net::Network> Network() const = 0;
  virtual Result<void> Start() { return {}; }
  virtual Result<void> Close() { return {}; }
};

class Handler : public virtual Object {
 public:
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Tag() const = 0;
  virtual TypedMessage ReceiverSettings() const = 0;
  virtual TypedMessage ProxySettings() const = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

class Manager : public Feature {
 public:
  KH_FEATURE_TYPE("inbound.Manager");
  virtual Result<void> AddHandler(const Context& ctx, HandlerPtr handler) = 0;
  virtual Result<HandlerPtr> GetHandler(const Context& ctx, std::string_view tag) = 0;
  virtual std::vector<HandlerPtr> ListHandlers(const Context& ctx) = 0;
  virtual Result<void> RemoveHandler(const Context& ctx, std::string_view tag) = 0;
};

}  // namespace kh::core::inbound
