/*
 * Registers outbound handlers under an exclusive lock on access_ and serves lookups under a shared
 * one, while a separate mutex guards the cache of selector results. Adding or removing a handler
 * empties that cache first. Handlers added before Start are checked for chain cycles together in
 * Start; a tagged one added later is checked on its own and then started at once.
 */
#include "core/app/proxyman/outbound_manager.h"

#include <algorithm>

#include "core/app/proxyman/outbound_handler.h"

namespace kh::app::proxyman {

namespace {
constexpr std::string_view kComponent = "app/proxyman/outbound";
}  // namespace

void Manager::ClearCache() {
  std::lock_guard lock(cacheMu_);
  tagsCache_.clear();
}

// Walks the next hops while recording the tags visited. With a -> b and b -> a, starting at a, the
// path grows to a, b; the next hop a is already there, so the error lists "a -> b -> a". An
// untagged start puts an empty tag on the path, which no hop can match because the loop ends on an
// empty one.
Result<void> Manager::CheckChainLocked(const core::outbound::Handler& start) const {
  std::vector<std::string> path{start.Tag()};
  std::string next = NextHopOf(start);
  while (!next.empty()) {
    if (std::find(path.begin(), path.end(), next) != path.end()) {
      std::string text;
      for (const auto& t : path) text += t + " -> ";
      return Error::New(kComponent, "outbound chain forms a cycle: ", text, next).AtError();
    }
    path.push_back(next);
    auto it = taggedHandler_.find(next);
    if (it == taggedHandler_.end()) break;  // a missing tag fails at dial time
    next = NextHopOf(*it->second);
  }
  return {};
}

Result<void> Manager::AddHandler(const Context& ctx, core::outbound::HandlerPtr handler) {
  std::unique_lock lock(access_);
  ClearCache();
  std::string tag = handler->Tag();
  // The tag is checked before the handler may become the default: a refused handler must not
  // stay behind as the default outbound.
  if (!tag.empty() && taggedHandler_.contains(tag)) return Error::New(kComponent, "existing tag found: ", tag);
  if (running_ && !tag.empty()) {
    taggedHandler_.emplace(tag, handler);
    // A late addition can close a loop: if a already names the absent b, adding b with next hop a
    // gives b -> a -> b, and the entry is taken out again.
    if (auto r = CheckChainLocked(*handler); !r.ok()) {
      taggedHandler_.erase(tag);
      return r;
    }
  } else if (!tag.empty()) {
    taggedHandler_.emplace(tag, handler);
  } else {
    untaggedHandlers_.push_back(handler);
  }
  // This also fills the gap after the default was removed: the next handler added takes its place.
  if (!defaultHandler_) defaultHandler_ = handler;
  // Start runs with access_ held exclusively, so it must not call back into methods here that take
  // that lock.
  if (running_) return handler->Start();
  return {};
}

core::outbound::HandlerPtr Manager::GetHandler(std::string_view tag) {
  std::shared_lock lock(access_);
  auto it = taggedHandler_.find(tag);
  return it == taggedHandler_.end() ? nullptr : it->second;
}

core::outbound::HandlerPtr Manager::GetDefaultHandler() {
  std::shared_lock lock(access_);
  return defaultHandler_;
}

std::vector<core::outbound::HandlerPtr> Manager::ListHandlers(const Context&) {
  std::shared_lock lock(access_);
  // Untagged handlers come first in order of addition, then the tagged ones in tag order.
  std::vector<core::outbound::HandlerPtr> out = untaggedHandlers_;
  for (const auto& [tag, h] : taggedHandler_) out.push_back(h);
  return out;
}

Result<void> Manager::RemoveHandler(const Context&, std::string_view tag) {
  if (tag.empty()) return ErrNoClue();
  std::unique_lock lock(access_);
  ClearCache();
  if (auto it = taggedHandler_.find(tag); it != taggedHandler_.end()) taggedHandler_.erase(it);
  if (defaultHandler_ && defaultHandler_->Tag() == tag) defaultHandler_.reset();
  return {};
}

std::vector<std::string> Manager::Select(const std::vector<std::string>& selectors) {
  std::string key;
  for (size_t i = 0; i < selectors.size(); ++i) key += (i ? "," : "") + selectors[i];
  {
    std::lock_guard lock(cacheMu_);
    if (auto it = tagsCache_.find(key); it != tagsCache_.end()) return it->second;
  }
  std::shared_lock lock(access_);
  std::vector<std::string> tags;
  for (const auto& [tag, h] : taggedHandler_) {
    for (const auto& s : selectors) {
      if (tag.starts_with(s)) {
        tags.push_back(tag);
        break;
      }
    }
  }
  std::sort(tags.begin(), tags.end());
  // access_ is still held shared, so no addition or removal can clear the cache between the scan
  // and this store, which would leave an outdated list behind.
  std::lock_guard cl(cacheMu_);
  tagsCache_[key] = tags;
  return tags;
}

Result<void> Manager::Start() {
  std::unique_lock lock(access_);
  // Chains (proxySettings.tag and dialerProxy hops) are checked once every configured handler is
  // present: a cycle would send each dial round the loop for ever.
  for (const auto& [tag, h] : taggedHandler_) KH_TRY(CheckChainLocked(*h));
  for (const auto& h : untaggedHandlers_) KH_TRY(CheckChainLocked(*h));
  running_ = true;
  for (const auto& [tag, h] : taggedHandler_) KH_TRY(h->Start());
  for (const auto& h : untaggedHandlers_) KH_TRY(h->Start());
  return {};
}

Result<void> Manager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  // Errors are gathered rather than returned at once, so one failing handler does not keep the
  // rest from being closed.
  std::vector<Error> errs;
  for (const auto& [tag, h] : taggedHandler_) errs.push_back(h->Close().error());
  for (const auto& h : untaggedHandlers_) errs.push_back(h->Close().error());
  Error e = Combine(std::move(errs));
  if (e) return e;
  return {};
}

}  // namespace kh::app::proxyman
