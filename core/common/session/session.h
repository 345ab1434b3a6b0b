// Session records carried in a flow's Context: who the flow came from (Inbound), the chain of
// outbounds it goes through (Outbound, the last is the current hop), what sniffing found
// (Content) and per-flow socket options (Sockopt). Records are shared by the tasks of one flow
// and mutated only on that flow's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/common/session/context.h"

namespace kh::stream {
class Stream;
}
namespace kh::signal {
class ActivityTimer;
}

namespace kh::session {

using ID = uint32_t;
// A random, non-zero id.
ID NewID();

// Kernel zero-copy forwarding state of one side.
enum class SpliceState : int32_t { Unset = 0, Allowed = 1, NotYet = 2, Never = 3 };

struct Inbound {
  net::Destination Source;
  net::Destination Local;
  net::Destination Gateway;
  std::string Tag;
  std::string Name;
  std::string User;  // empty when not authenticated
  uint16_t VlessRoute = 0;
  stream::Stream* Conn = nullptr;  // not owned
  std::shared_ptr<signal::ActivityTimer> Timer;
  SpliceState CanSpliceCopy = SpliceState::Unset;
};

struct Outbound {
  net::Destination OriginalTarget;
  net::Destination Target;
  net::Destination RouteTarget;
  net::Address Gateway;
  bool HasGateway = false;
  std::string Tag;
  std::string Name;
  stream::Stream* Conn = nullptr;  // not owned
  SpliceState CanSpliceCopy = SpliceState::Unset;
};

// Matchers for sniffing exclusions are supplied by the dispatcher; kept abstract here.
using DomainPredicate = std::function<bool(const std::string&)>;
using IPPredicate = std::function<bool(const net::Address&)>;

struct SniffingRequest {
  DomainPredicate ExcludeForDomain;
  IPPredicate ExcludeForIP;
  std::vector<std::string> OverrideDestinationForProtocol;
  bool Enabled = false;
  bool MetadataOnly = false;
  bool RouteOnly = false;
};

struct Content {
  std::string Protocol;
  session::SniffingRequest SniffingRequest;
  std::map<std::string, std::string> Attributes;
  bool SkipDNSResolve = false;

  void SetAttribute(const std::string& k, std::string v) { Attributes[k] = std::move(v); }
  std::string Attribute(const std::string& k) const {
    auto it = Attributes.find(k);
    return it == Attributes.end() ? std::string() : it->second;
  }
};

struct Sockopt {
  int32_t Mark = 0;
};

// An originator that wants to learn why an outbound failed.
// What the inbound that started a flow learns of the outbound's progress: the failure that ended
// it, or that its first connection is up (a SOCKS inbound answers CONNECT with either).
class TrackedConnectionError {
 public:
  virtual ~TrackedConnectionError() = default;
  virtual void SubmitError(const Error& e) = 0;
  virtual void SubmitDialed() {}
};

using Outbounds = std::vector<std::shared_ptr<Outbound>>;

// ContextWith... / ...FromContext pairs. A missing record gives nullptr (or the default).
Context ContextWithID(const Context& ctx, ID id);
ID IDFromContext(const Context& ctx);  // 0 when none
Context ContextWithInbound(const Context& ctx, std::shared_ptr<Inbound> in);
std::shared_ptr<Inbound> InboundFromContext(const Context& ctx);
Context ContextWithOutbounds(const Context& ctx, std::shared_ptr<Outbounds> obs);
std::shared_ptr<Outbounds> OutboundsFromContext(const Context& ctx);
Context ContextWithContent(const Context& ctx, std::shared_ptr<Content> c);
std::shared_ptr<Content> ContentFromContext(const Context& ctx);
// What every new flow of an inbound starts with: its inbound record, a content record holding the
// inbound's sniffing request, and one empty outbound record for the dispatcher to fill.
Context ContextWithNewFlow(const Context& ctx, std::shared_ptr<Inbound> in, const SniffingRequest& sniffing);
Context ContextWithSockopt(const Context& ctx, std::shared_ptr<Sockopt> s);
std::shared_ptr<Sockopt> SockoptFromContext(const Context& ctx);
Context ContextWithTimeoutOnly(const Context& ctx, bool only);
bool TimeoutOnlyFromContext(const Context& ctx);
Context ContextWithMitmServerName(const Context& ctx, std::string name);
std::string MitmServerNameFromContext(const Context& ctx);
Context ContextWithMitmAlpn11(const Context& ctx, bool alpn11);
bool MitmAlpn11FromContext(const Context& ctx);
Context ContextWithTrackedConnectionError(const Context& ctx, std::shared_ptr<TrackedConnectionError> t);
void SubmitOutboundErrorToOriginator(const Context& ctx, const Error& e);
void SubmitOutboundDialedToOriginator(const Context& ctx);
Context ContextWithAllowedNetwork(const Context& ctx, net::Network n);
net::Network AllowedNetworkFromContext(const Context& ctx);
Context ContextWithIsReverseMux(const Context& ctx, bool v);
bool IsReverseMuxFromContext(const Context& ctx);
// How long the security handshake (TLS, REALITY) of the flow's dial may take: the "handshake"
// timeout of the dialing outbound's policy level. Nothing when the outbound set none.
Context ContextWithHandshakeTimeout(const Context& ctx, std::chrono::nanoseconds timeout);
std::optional<std::chrono::nanoseconds> HandshakeTimeoutFromContext(const Context& ctx);

// Stores `tag` in the content record's Attributes under "forcedOutboundTag", creating a content
// record when the context has none.
Context SetForcedOutboundTagToContext(const Context& ctx, const std::string& tag);
std::string GetForcedOutboundTagFromContext(const Context& ctx);

// Builds the error-log prefix "[id] " convention: an error raised in a flow gets the id prefix.
Error WithSessionPrefix(const Context& ctx, Error e);

}  // namespace kh::session
