// The VLESS outbound: carries each flow to the VLESS server over a connection the outbound
// handler dials (with its stream settings), sends the request header together with the first
// payload, reads the response header and copies both ways. With the Vision flow it pads the
// first packets of a TLS connection carried inside and, after that connection's TLS 1.3
// handshake, leaves its own TLS layer and copies on the plain connection. UDP goes as
// length-prefixed datagrams or as XUDP frames.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/core/feature.h"
#include "core/core/features/outbound.h"
#include "core/core/features/policy.h"
#include "core/proxy/vless/account.h"
#include "core/proxy/vless/config.h"

namespace kh::vless::outbound {

inline constexpr std::string_view kComponent = "proxy/vless/outbound";

// Destinations that only mark a request kind inside the core; the header omits the address for
// both. The Mux marker carries XUDP (command 3, port 666); the reverse marker the reverse tunnel.
inline constexpr std::string_view kMuxMarkerDomain = "mux.keelhaven.invalid";
inline constexpr std::string_view kReverseMarkerDomain = "reverse.keelhaven.invalid";
inline constexpr uint16_t kMuxMarkerPort = 666;

// How long Process waits for the first payload so that the header leaves with it.
inline constexpr auto kFirstPayloadWait = std::chrono::milliseconds(500);
// A pre-opened connection is used within this time of its dial, else closed.
inline constexpr auto kPreConnExpiry = std::chrono::seconds(120);
// Pause of a pre-connection worker after it handed a connection over (or after a failed dial).
inline constexpr auto kPreConnPause = std::chrono::milliseconds(200);

// Settings a handler is made from besides the record: the core-wide full-cone switch.
struct HandlerOptions {
  bool cone = true;
};

class Handler final : public core::outbound::Proxy, public core::Feature {
 public:
  // Fails for what this client does not carry yet: the post-quantum "encryption" layer and the
  // reverse tunnel ("... is not implemented yet").
  static Result<std::shared_ptr<Handler>> New(const OutboundConfig& config, HandlerOptions options = {});
  ~Handler() override;

  // The policy manager gives the timeouts of the user's level; set once before the first flow.
  void SetPolicyManager(std::shared_ptr<core::policy::Manager> pm) { policy_ = std::move(pm); }

  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

  // core::Feature (the outbound handler closes its protocol through this interface)
  KH_FEATURE_TYPE("proxy.vless.outbound");
  Result<void> Start() override { return {}; }
  // Closes the pre-connection queue: its workers stop, waiting flows fail with "closed handler".
  Result<void> Close() override;

  struct Flow;
  struct PreConns;

 private:
  Handler() = default;
  Task<Result<stream::StreamPtr>> DialServer(const Context& ctx, core::outbound::Dialer& dialer);
  Task<Result<stream::StreamPtr>> TakePreConn(const Context& ctx, core::outbound::Dialer& dialer);

  Server server_;
  MemoryAccount account_;
  HandlerOptions options_;
  std::shared_ptr<core::policy::Manager> policy_;
  std::once_flag initpre_;
  std::mutex mu_;  // guards preconns_ and closed_: Close may run on another thread than the flows
  std::shared_ptr<PreConns> preconns_;
  bool closed_ = false;
};

// Registers the creator of Handler for the "vless" outbound record (waits for the instance's
// policy manager; reads the full-cone switch from the instance's context).
Result<void> RegisterOutbound();

}  // namespace kh::vless::outbound
