#include "core/transport/internet/stream_config.h"

#include <map>
#include <mutex>

namespace kh::transport::internet {
namespace {

constexpr std::string_view kComponent = "transport/internet";

struct Registry {
  std::mutex mu;
  std::map<std::string, TransportDialer, std::less<>> dialers;
};

Registry& Dialers() {
  static Registry r;
  return r;
}

}  // namespace

Result<MemoryStreamConfigPtr> ToMemoryStreamConfig(const core::TypedMessage& settings) {
  if (!settings) return std::make_shared<const MemoryStreamConfig>();
  auto* sc = dynamic_cast<const StreamConfig*>(settings.get());
  if (sc == nullptr) return Error::New(kComponent, "not a stream config");
  if (!sc->Settings) return std::make_shared<const MemoryStreamConfig>();
  return sc->Settings;
}

Result<void> RegisterTransportDialer(std::string_view protocol, TransportDialer dialer) {
  auto& r = Dialers();
  std::lock_guard lock(r.mu);
  if (!r.dialers.emplace(std::string(protocol), std::move(dialer)).second)
    return Error::New(kComponent, "transport dialer already registered: ", protocol);
  return {};
}

Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest, MemoryStreamConfigPtr settings) {
  if (!settings) settings = std::make_shared<const MemoryStreamConfig>();
  TransportDialer dialer;
  {
    auto& r = Dialers();
    std::lock_guard lock(r.mu);
    auto it = r.dialers.find(settings->ProtocolName);
    if (it != r.dialers.end()) dialer = it->second;
  }
  if (!dialer) co_return Error::New(kComponent, "unknown transport protocol: ", settings->ProtocolName);
  co_return co_await dialer(std::move(ctx), std::move(dest), std::move(settings));
}

}  // namespace kh::transport::internet
