// The outbound handler manager feature and the outbound handler interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core/config.h"
#include "core/core/feature.h"
#include "core/common/session/context.h"

namespace kh::core::outbound {

// An outbound handler; the operations that carry a flow come with its implementation.
class Handler : public virtual Object {
 public:
  virtual std::string Tag() const = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
  virtual TypedMessage SenderSettings() const = 0;
  virtual TypedMessage ProxySettings() const = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

class Manager : public Feature {
 public:
  KH_FEATURE_TYPE("outbound.Manager");
  virtual Result<void> AddHandler(const Context& ctx, HandlerPtr handler) = 0;
  virtual HandlerPtr GetHandler(std::string_view tag) = 0;
  virtual HandlerPtr GetDefaultHandler() = 0;
  virtual std::vector<HandlerPtr> ListHandlers(const Context& ctx) = 0;
  virtual Result<void> RemoveHandler(const Context& ctx, std::string_view tag) = 0;
};

}  // namespace kh::core::outbound
