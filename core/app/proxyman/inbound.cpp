/*
 * Builds inbound handlers from their settings and keeps them, by tag or untagged, for the core.
 * Creating a handler prepares the stream settings and the session records, places them in a
 * context and lets the registry create the protocol object with that context; the networks the
 * protocol reports then decide about workers. The manager guards its two collections and the
 * running flag with one shared mutex, and the flag decides whether a newly added handler is
 * started at once. RegisterProxyman makes both managers and both kinds of handler creatable from
 * their settings.
 */
#include "core/app/proxyman/inbound.h"

#include <algorithm>

#include "core/app/proxyman/outbound_handler.h"
#include "core/app/proxyman/outbound_manager.h"
#include "core/common/geodata/domain_matcher.h"
#include "core/common/geodata/ip_matcher.h"
#include "core/common/log/log.h"
#include "core/core/registry.h"

namespace kh::app::proxyman {

namespace {

constexpr std::string_view kComponent = "app/proxyman/inbound";

// The context finds a value by its type, so each kind of value gets a wrapper struct of its own.
struct InboundStreamValue {
  transport::internet::MemoryStreamConfigPtr stream;
};
struct ReceiverValue {
  std::shared_ptr<const conf::ReceiverConfig> receiver;
};

bool Accepts(const std::vector<net::Network>& networks, net::Network n) {
  return std::find(networks.begin(), networks.end(), n) != networks.end();
}

}  // namespace

transport::internet::MemoryStreamConfigPtr InboundStreamSettingsFromContext(const Context& ctx) {
  auto v = ctx.Value<InboundStreamValue>();
  return v ? v->stream : nullptr;
}

std::shared_ptr<const conf::ReceiverConfig> ReceiverSettingsFromContext(const Context& ctx) {
  auto v = ctx.Value<ReceiverValue>();
  return v ? v->receiver : nullptr;
}

// An empty exclusion list leaves its callback unset, so a user of the request has to test the
// callback before calling it. Rules that cannot be built end the creation of the inbound with the
// matcher's error.
Result<session::SniffingRequest> BuildSniffingRequest(const conf::SniffingConfig& s) {
  session::SniffingRequest req;
  if (!s.DomainsExcluded.empty()) {
    auto m = geodata::DomainReg().BuildDomainMatcher(s.DomainsExcluded);
    if (!m) return m.error();
    // The matcher handle is copied into the callback because the result it came in ends with this
    // block.
    req.ExcludeForDomain = [m = *m](const std::string& name) { return m->MatchAny(name); };
  }
  if (!s.IPsExcluded.empty()) {
    auto m = geodata::IPReg().BuildIPMatcher(s.IPsExcluded);
    if (!m) return m.error();
    // IsIP is tested first, so a domain address is never handed to the IP matcher and counts as
    // not excluded.
    req.ExcludeForIP = [m = *m](const net::Address& a) { return a.IsIP() && m->Match(a.IP()); };
  }
  req.OverrideDestinationForProtocol = s.DestinationOverride;
  req.Enabled = s.Enabled;
  req.MetadataOnly = s.MetadataOnly;
  req.RouteOnly = s.RouteOnly;
  return req;
}

Result<std::vector<std::unique_ptr<Worker>>> CreateWorkers(const conf::ReceiverConfig& receiver,
                                                           const std::vector<net::Network>& networks) {
  std::vector<std::unique_ptr<Worker>> workers;
  auto unsupported = [](std::string_view network, std::string_view where) {
    return Error::New(kComponent, "listening on ", network, " is not supported: ", where).AtError();
  };
  if (receiver.PortList.Range.empty()) {
    if (Accepts(networks, net::Network::UNIX)) {
      return unsupported("unix", receiver.Listen ? receiver.Listen->String() : std::string("(no path)"));
    }
    return workers;
  }
  for (const auto& range : receiver.PortList.Range) {
    // A range of one port reads "port 1080", a wider one "port 2000-2010".
    std::string where = fmt::format("port {}", range.From == range.To ? std::to_string(range.From)
                                                                       : fmt::format("{}-{}", range.From, range.To));
    // TCP is tested before UDP, so a protocol that accepts both is refused for TCP, on the first
    // range. With neither accepted, the loop ends without an error and the list stays empty.
    if (Accepts(networks, net::Network::TCP)) return unsupported("tcp", where);
    if (Accepts(networks, net::Network::UDP)) return unsupported("udp", where);
  }
  return workers;
}

Result<std::shared_ptr<AlwaysOnInboundHandler>> AlwaysOnInboundHandler::New(const Context& ctx,
                                                                             const core::InboundHandlerConfig& config) {
  // The cast gives null for absent settings as well as for settings of another type, so both end
  // in the same error.
  auto* recv = dynamic_cast<const conf::ReceiverConfig*>(config.ReceiverSettings.get());
  if (!recv) return Error::New(kComponent, "not a ReceiverConfig").AtError();

  auto h = std::make_shared<AlwaysOnInboundHandler>();
  h->tag_ = config.Tag;
  h->receiverConfig_ = config.ReceiverSettings;
  h->proxyConfig_ = config.ProxySettings;

  auto stream = transport::internet::ToMemoryStreamConfig(recv->StreamSettings);
  if (!stream) return Error::New(kComponent, "failed to parse stream config").Base(stream.error()).AtWarning();

  // pctx gathers all that the protocol may look up while it is being created. Each value has to be
  // in it before CreateObjectWithContext runs; one added later would not reach the protocol.
  Context pctx = ctx;
  if ((*stream)->SocketSettings) {
    auto so = std::make_shared<session::Sockopt>();
    so->Mark = (*stream)->SocketSettings->Mark;
    pctx = session::ContextWithSockopt(pctx, so);
  }

  // The content record goes into the context even without sniffing settings; its request then
  // keeps its default values.
  auto content = std::make_shared<session::Content>();
  if (recv->SniffingSettings) {
    auto req = BuildSniffingRequest(*recv->SniffingSettings);
    if (!req) return req.error();
    content->SniffingRequest = std::move(*req);
  }

  if (recv->ReceiveOriginalDestination) {
    // Both levels are copied before the change: a copy of the stream settings alone would still
    // point to the same socket settings, and the change would reach their other holders.
    auto patched = std::make_shared<transport::internet::MemoryStreamConfig>(**stream);
    auto so = patched->SocketSettings ? std::make_shared<transport::internet::SocketConfig>(*patched->SocketSettings)
                                      : std::make_shared<transport::internet::SocketConfig>();
    // A mode chosen in the configuration is kept; only Off is raised to Redirect.
    if (so->Tproxy == transport::internet::TProxyMode::Off) so->Tproxy = transport::internet::TProxyMode::Redirect;
    so->ReceiveOriginalDestAddress = true;
    patched->SocketSettings = std::move(so);
    *stream = std::move(patched);
  }

  auto in = std::make_shared<session::Inbound>();
  // The gateway names a single port, the start of the first range: 1080 for a list that begins
  // with 1080-1090, and 0 without a port list.
  net::Port firstPort = recv->PortList.Range.empty() ? 0 : recv->PortList.Range.front().From;
  in->Gateway = net::TCPDestination(recv->Listen ? *recv->Listen : net::AnyIP, firstPort);
  in->Tag = config.Tag;
  pctx = session::ContextWithInbound(pctx, in);
  pctx = session::ContextWithContent(pctx, content);
  pctx = pctx.With(std::make_shared<InboundStreamValue>(InboundStreamValue{*stream}));
  // The cast pointer shares ownership with the configuration, so the receiver settings live at
  // least as long as this context value.
  pctx = pctx.With(std::make_shared<ReceiverValue>(
      ReceiverValue{std::dynamic_pointer_cast<const conf::ReceiverConfig>(config.ReceiverSettings)}));

  if (!config.ProxySettings) return Error::New(kComponent, "not an inbound proxy.");
  auto object = core::CreateObjectWithContext(pctx, *config.ProxySettings);
  if (!object) return object.error();
  // The cast gives null when the settings created some other kind of object, such as an outbound
  // protocol.
  h->proxy_ = std::dynamic_pointer_cast<core::inbound::Proxy>(*object);
  if (!h->proxy_) return Error::New(kComponent, "not an inbound proxy.");

  // This has to follow the creation of the protocol, since its own answer about networks decides
  // whether a listener would be needed.
  auto workers = CreateWorkers(*recv, h->proxy_->Network());
  if (!workers) return workers.error();
  h->workers_ = std::move(*workers);
  return h;
}

// The protocol starts before the workers, so that it is running when they begin to listen. The
// first failure ends the start.
Result<void> AlwaysOnInboundHandler::Start() {
  if (auto r = proxy_->Start(); !r.ok()) return Error::New(kComponent, "failed to start proxy").Base(r.error());
  for (auto& w : workers_) KH_TRY(w->Start());
  return {};
}

// Every part is closed even when an earlier one fails. The errors are gathered and returned as
// one.
Result<void> AlwaysOnInboundHandler::Close() {
  std::vector<Error> errs;
  for (auto& w : workers_) errs.push_back(w->Close().error());
  errs.push_back(proxy_->Close().error());
  if (Error e = Combine(std::move(errs))) return Error::New(kComponent, "failed to close all resources").Base(e);
  return {};
}

// Manager --------------------------------------------------------------------------------------

Result<void> InboundManager::AddHandler(const Context&, core::inbound::HandlerPtr handler) {
  std::unique_lock lock(access_);
  std::string tag = handler->Tag();
  if (!tag.empty()) {
    // The tag is checked before anything is stored, so a refused duplicate leaves the first
    // handler in place.
    if (taggedHandlers_.contains(tag)) return Error::New(kComponent, "existing tag found: ", tag);
    taggedHandlers_.emplace(tag, handler);
  } else {
    // Untagged handlers are not limited in number, but neither GetHandler nor RemoveHandler can
    // reach them.
    untaggedHandlers_.push_back(handler);
  }
  // The exclusive lock is still held here, and it is not recursive: a handler must not call back
  // into this manager from its Start. The same holds for Close in the methods below.
  if (running_) return handler->Start();
  return {};
}

Result<core::inbound::HandlerPtr> InboundManager::GetHandler(const Context&, std::string_view tag) {
  std::shared_lock lock(access_);
  auto it = taggedHandlers_.find(tag);
  if (it == taggedHandlers_.end()) return Error::New(kComponent, "handler not found: ", tag);
  return it->second;
}

std::vector<core::inbound::HandlerPtr> InboundManager::ListHandlers(const Context&) {
  std::shared_lock lock(access_);
  // Untagged handlers come first in the order they were added, then the tagged ones in tag order.
  std::vector<core::inbound::HandlerPtr> out = untaggedHandlers_;
  for (const auto& [tag, h] : taggedHandlers_) out.push_back(h);
  return out;
}

Result<void> InboundManager::RemoveHandler(const Context& ctx, std::string_view tag) {
  // An empty tag does not identify a handler, so it gets the same answer as an unknown one.
  if (tag.empty()) return ErrNoClue();
  std::unique_lock lock(access_);
  auto it = taggedHandlers_.find(tag);
  if (it == taggedHandlers_.end()) return ErrNoClue();
  // A failed close is only logged: the handler is taken out all the same and the call succeeds.
  if (auto r = it->second->Close(); !r.ok()) {
    log::LogWithContext(ctx, Severity::Warning,
                        Error::New(kComponent, "failed to close handler ", tag).Base(r.error()).AtWarning());
  }
  taggedHandlers_.erase(it);
  return {};
}

Result<void> InboundManager::Start() {
  std::unique_lock lock(access_);
  running_ = true;
  for (const auto& [tag, h] : taggedHandlers_) KH_TRY(h->Start());
  for (const auto& h : untaggedHandlers_) KH_TRY(h->Start());
  return {};
}

Result<void> InboundManager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  // One failing handler does not keep the others from closing; the texts are joined as "first;
  // second" into one error.
  std::vector<std::string> texts;
  for (const auto& [tag, h] : taggedHandlers_)
    if (auto r = h->Close(); !r.ok()) texts.push_back(r.error().String());
  for (const auto& h : untaggedHandlers_)
    if (auto r = h->Close(); !r.ok()) texts.push_back(r.error().String());
  if (texts.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "; " : "") + texts[i];
  return Error::New(kComponent, "failed to close all handlers").Base(Error::New("", joined));
}

// Registration ---------------------------------------------------------------------------------

Result<void> RegisterProxyman() {
  KH_TRY(core::RegisterConfig<conf::InboundManagerConfig>(
      [](const Context&, const conf::InboundManagerConfig&) -> Result<core::ObjectPtr> {
        return core::ObjectPtr(std::make_shared<InboundManager>());
      }));
  KH_TRY(core::RegisterConfig<conf::OutboundManagerConfig>(
      [](const Context&, const conf::OutboundManagerConfig&) -> Result<core::ObjectPtr> {
        return core::ObjectPtr(std::make_shared<Manager>());
      }));
  KH_TRY(core::RegisterConfig<core::InboundHandlerConfig>(
      [](const Context& ctx, const core::InboundHandlerConfig& c) -> Result<core::ObjectPtr> {
        auto h = AlwaysOnInboundHandler::New(ctx, c);
        if (!h) return h.error();
        return core::ObjectPtr(std::move(*h));
      }));
  return core::RegisterConfig<core::OutboundHandlerConfig>(
      [](const Context& ctx, const core::OutboundHandlerConfig& c) -> Result<core::ObjectPtr> {
        auto h = Handler::New(ctx, c);
        if (!h) return h.error();
        return core::ObjectPtr(std::move(*h));
      });
}

}  // namespace kh::app::proxyman
