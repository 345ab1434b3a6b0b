// The outbound handler manager feature and the outbound handler interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core/config.h"
#include "core/core/feature.h"
#include "core/common/net/address.h"
#include "core/common/pipe/pipe.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"
#include "core/common/task/task.h"

namespace kh::core::outbound {

// Opens the transport connection of an outbound protocol (directly, through a chained outbound,
// or from a chosen local address).
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest) = 0;
};

// An outbound protocol: carries one flow between the link and the target of the context's
// current outbound record, opening its connections through `dialer`.
class Proxy : public virtual Object {
 public:
  virtual Task<Result<void>> Process(Context ctx, pipe::Link& link, Dialer& dialer) = 0;
};

// An outbound handler: wraps a protocol with target resolution, multiplexing choice and its dialer.
class Handler : public virtual Object, public Dialer {
 public:
  virtual std::string Tag() const = 0;
  // Carries the flow of `ctx` over `link`; errors are logged and reported to the originator,
  // never returned, and both link ends are ended when it returns.
  virtual Task<void> Dispatch(Context ctx, pipe::Link link) = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
  virtual TypedMessage SenderSettings() const = 0;
  virtual TypedMessage ProxySettings() const = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// A handler manager that can name its handlers by tag prefix (for balancers and the observatory).
class HandlerSelector {
 public:
  virtual ~HandlerSelector() = default;
  // Every tag that begins with one of `selectors`, in ascending byte order.
  virtual std::vector<std::string> Select(const std::vector<std::string>& selectors) = 0;
};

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
