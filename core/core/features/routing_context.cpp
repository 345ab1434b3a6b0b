// The routing view of a flow, read from its session records.
#include <memory>

#include "core/common/session/session.h"
#include "core/core/features/routing.h"

namespace kh::core::routing {
namespace {

// Yields at most one address. A domain target gives an empty list, since rule conditions expect
// IPs here and read the name through GetTargetDomain instead.
std::vector<net::Address> IPOf(const net::Destination& d) {
  if (!d.IsValid() || !d.address.IsIP()) return {};
  return {d.address};
}

// An unset destination reads as port 0, the router's value for "no port".
net::Port PortOf(const net::Destination& d) { return d.IsValid() ? d.port : 0; }

// Holds shared pointers to the session records rather than copies, so a getter returns what a
// record contains at the time of the call. The view keeps no reference to the context it was built
// from. A missing record yields empty or 0 values instead of an error.
class SessionContext final : public Context {
 public:
  explicit SessionContext(const kh::Context& ctx)
      : inbound_(session::InboundFromContext(ctx)), content_(session::ContentFromContext(ctx)) {
    // The last record is the current outbound: of two chained records the second is used. With no
    // records `outbound_` stays null and the target getters return their unset values.
    if (auto obs = session::OutboundsFromContext(ctx); obs && !obs->empty()) outbound_ = obs->back();
  }

  std::string GetInboundTag() const override { return inbound_ ? inbound_->Tag : std::string(); }
  std::vector<net::Address> GetSourceIPs() const override { return inbound_ ? IPOf(inbound_->Source) : IPs(); }
  net::Port GetSourcePort() const override { return inbound_ ? PortOf(inbound_->Source) : 0; }
  std::vector<net::Address> GetLocalIPs() const override { return inbound_ ? IPOf(inbound_->Local) : IPs(); }
  net::Port GetLocalPort() const override { return inbound_ ? PortOf(inbound_->Local) : 0; }
  std::vector<net::Address> GetTargetIPs() const override { return outbound_ ? IPOf(outbound_->Target) : IPs(); }
  net::Port GetTargetPort() const override { return outbound_ ? PortOf(outbound_->Target) : 0; }
  std::string GetTargetDomain() const override {
    if (!outbound_) return {};
    if (outbound_->RouteTarget.IsValid() && outbound_->RouteTarget.address.IsDomain())
      return outbound_->RouteTarget.address.Domain();
    if (outbound_->Target.IsValid() && outbound_->Target.address.IsDomain()) return outbound_->Target.address.Domain();
    return {};
  }
  net::Network GetNetwork() const override { return outbound_ ? outbound_->Target.network : net::Network::Unknown; }
  std::string GetProtocol() const override { return content_ ? content_->Protocol : std::string(); }
  std::string GetUser() const override { return inbound_ ? inbound_->User : std::string(); }
  uint16_t GetVlessRoute() const override { return inbound_ ? inbound_->VlessRoute : 0; }
  std::map<std::string, std::string> GetAttributes() const override {
    return content_ ? content_->Attributes : std::map<std::string, std::string>();
  }
  bool GetSkipDNSResolve() const override { return content_ && content_->SkipDNSResolve; }

 private:
  using IPs = std::vector<net::Address>;
  std::shared_ptr<session::Inbound> inbound_;
  std::shared_ptr<session::Outbound> outbound_;
  std::shared_ptr<session::Content> content_;
};

}  // namespace

std::unique_ptr<Context> ContextFromSession(const kh::Context& session) {
  return std::make_unique<SessionContext>(session);
}

}  // namespace kh::core::routing
