// The outbound handler.
//
// A handler wraps one outbound protocol object. Its Dispatch resolves a domain target when the
// sender's target strategy asks for it, readdresses UDP datagrams when the target was changed,
// decides between multiplexed and plain processing, runs the protocol and ends the link by the
// innermost cause of the protocol's outcome. Its Dial is the dialer the protocol opens its
// connections with: through a chained handler ("proxySettings"."tag"), or through the transport
// layer from the chosen local address.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/common/pipe/pipe.h"
#include "core/common/session/session.h"
#include "core/core/config.h"
#include "core/core/features/outbound.h"
#include "core/core/features/stats.h"
#include "core/infra/conf/handler.h"
#include "core/transport/internet/stream_config.h"

namespace kh::app::proxyman {

// How a handler ends a flow's downlink writer once its protocol has returned.
enum class WriterEnd { Close, Interrupt };

struct Outcome {
  bool failed = false;  // a real failure: report it and interrupt the writer
  WriterEnd writer = WriterEnd::Close;
};

// Classifies the protocol's result by its innermost cause: none, end of data and a cancelled
// context end the writer normally; a closed pipe counts as success but interrupts the writer
// (the other side is gone); anything else is a failure.
Outcome ClassifyOutcome(const Error& e);

// Where a flow goes when multiplexing is configured.
enum class MuxRoute { Plain, Reject, Mux, Xudp };

// The multiplexing managers of a handler as far as the routing decision needs them.
struct MuxState {
  bool hasMux = false;
  bool muxEnabled = false;
  bool hasXudp = false;
  bool xudpEnabled = false;
  std::string udp443;  // "reject", "allow" or "skip"
};

// The multiplexing decision for one target: without a mux manager, plain processing; UDP to port
// 443 is skipped (plain), allowed, or rejected (any other value, including none); TCP, and UDP
// without an XUDP manager, go to the mux manager; UDP with one to the XUDP manager; a chosen
// manager that is disabled falls through to plain processing.
MuxRoute ChooseMuxRoute(const MuxState& state, const net::Destination& target);

// A multiplexing client manager as configured. No multiplexing client exists in this build, so
// every manager reports itself disabled and its flows take plain processing; the configured
// figures are kept so that the client can be slotted in here.
class MuxManager {
 public:
  // concurrency < 0: disabled; 0: 8 streams per worker; N > 0: N per worker (128 in a worker's life).
  explicit MuxManager(int32_t concurrency);
  bool Enabled() const { return false; }
  int32_t StreamsPerWorker() const { return streams_; }

 private:
  int32_t streams_;
};

// Picks the local address for the current outbound record from the sender settings: nothing when
// the record already has one, without "sendThrough", with chaining by tag or a dialer proxy; a
// random address of "sendThrough"/prefix; the inbound's local ("origin") or source ("srcip")
// address when it is an IP; otherwise the configured address.
void SetOutboundGateway(const Context& ctx, session::Outbound& record, const conf::SenderConfig* sender,
                        const transport::internet::MemoryStreamConfig* stream);

// A uniformly random address inside the network `base`/`prefix` (the prefix is clamped to the
// address size).
net::Address RandomAddressInNetwork(const net::Address& base, int prefix);

class Handler final : public core::outbound::Handler, public std::enable_shared_from_this<Handler> {
 public:
  // Builds the handler of one "outbounds" entry; the creation context carries the instance (its
  // outbound manager, statistics and policies).
  static Result<std::shared_ptr<Handler>> New(const Context& ctx, const core::OutboundHandlerConfig& config);

  std::string Tag() const override { return tag_; }
  Result<void> Start() override { return {}; }
  Result<void> Close() override;
  Task<void> Dispatch(Context ctx, pipe::Link link) override;
  Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest) override;
  core::TypedMessage SenderSettings() const override { return senderMessage_; }
  core::TypedMessage ProxySettings() const override { return proxyConfig_; }

  // The tag this handler chains through ("proxySettings"."tag"), empty without chaining.
  std::string ChainTag() const;
  // The manager chained handlers are looked up in (set at creation from the instance).
  void SetManager(std::weak_ptr<core::outbound::Manager> m) { manager_ = std::move(m); }
  const std::shared_ptr<core::outbound::Proxy>& proxy() const { return proxy_; }
  const std::shared_ptr<core::stats::Counter>& uplinkCounter() const { return uplink_; }
  const std::shared_ptr<core::stats::Counter>& downlinkCounter() const { return downlink_; }

 private:
  Handler() = default;
  stream::StreamPtr WrapCounters(stream::StreamPtr conn) const;
  Task<Result<stream::StreamPtr>> DialChained(Context ctx, net::Destination dest, const std::string& tag);

  std::string tag_;
  core::TypedMessage senderMessage_;
  const conf::SenderConfig* sender_ = nullptr;  // points into senderMessage_
  transport::internet::MemoryStreamConfigPtr streamSettings_;
  core::TypedMessage proxyConfig_;
  std::shared_ptr<core::outbound::Proxy> proxy_;
  std::weak_ptr<core::outbound::Manager> manager_;
  std::unique_ptr<MuxManager> mux_;
  std::unique_ptr<MuxManager> xudp_;
  std::string udp443_;
  std::shared_ptr<core::stats::Counter> uplink_;
  std::shared_ptr<core::stats::Counter> downlink_;
};

// What an outbound protocol's creation context carries: the handler being built and its prepared
// stream settings (null when created elsewhere).
std::shared_ptr<core::outbound::Handler> HandlerFromCreationContext(const Context& ctx);
transport::internet::MemoryStreamConfigPtr StreamSettingsFromCreationContext(const Context& ctx);

// The handler a handler's connections go through next: its "proxySettings"."tag", else its
// "sockopt"."dialerProxy" (the loader refuses both on one outbound); empty when neither.
std::string NextHopOf(const core::outbound::Handler& h);

}  // namespace kh::app::proxyman
