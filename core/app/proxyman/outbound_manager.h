// The outbound handler manager feature: keeps the outbound handlers by tag, the default one (the
// first added), and refuses a handler whose chain of next hops comes back to itself.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core/features/outbound.h"

namespace kh::app::proxyman {

// The outbound handler manager feature.
class Manager final : public core::outbound::Manager {
 public:
  Result<void> Start() override;
  Result<void> Close() override;
  Result<void> AddHandler(const Context& ctx, core::outbound::HandlerPtr handler) override;
  core::outbound::HandlerPtr GetHandler(std::string_view tag) override;
  core::outbound::HandlerPtr GetDefaultHandler() override;
  std::vector<core::outbound::HandlerPtr> ListHandlers(const Context& ctx) override;
  Result<void> RemoveHandler(const Context& ctx, std::string_view tag) override;

  // Every tag that begins with one of `selectors`, in ascending byte order; remembered until the
  // next addition or removal.
  std::vector<std::string> Select(const std::vector<std::string>& selectors);

 private:
  // Fails when following the next hops (NextHopOf) from `start` comes back to a handler already
  // on the path. Caller holds access_.
  Result<void> CheckChainLocked(const core::outbound::Handler& start) const;
  void ClearCache();

  mutable std::shared_mutex access_;
  core::outbound::HandlerPtr defaultHandler_;
  std::map<std::string, core::outbound::HandlerPtr, std::less<>> taggedHandler_;
  std::vector<core::outbound::HandlerPtr> untaggedHandlers_;
  bool running_ = false;

  std::mutex cacheMu_;
  std::map<std::string, std::vector<std::string>> tagsCache_;
};

}  // namespace kh::app::proxyman
