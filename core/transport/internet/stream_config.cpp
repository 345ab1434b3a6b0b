#include "core/transport/internet/stream_config.h"

#include <map>
#include <mutex>

namespace kh::transport::internet {
namespace {

constexpr std::string_view kComponent = "transport/internet";

// A name-keyed table filled once at start-up, read on every dial.
template <typename Fn>
class Table {
 public:
  bool Add(std::string_view name, Fn fn) {
    std::lock_guard lock(mu_);
    return entries_.emplace(std::string(name), std::move(fn)).second;
  }
  Fn Find(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    return it == entries_.end() ? Fn() : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Fn, std::less<>> entries_;
};

Table<TransportDialer>& Dialers() {
  static Table<TransportDialer> t;
  return t;
}
Table<ProtocolConfigCreator>& Creators() {
  static Table<ProtocolConfigCreator> t;
  return t;
}
Table<SettingsBuilder>& TransportBuilders() {
  static Table<SettingsBuilder> t;
  return t;
}
Table<SettingsBuilder>& SecurityBuilders() {
  static Table<SettingsBuilder> t;
  return t;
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
  if (!Dialers().Add(protocol, std::move(dialer)))
    return Error::New(kComponent, protocol, " dialer already registered").AtError();
  return {};
}

Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest, MemoryStreamConfigPtr settings) {
  if (dest.network == net::Network::TCP) {
    if (!settings) {
      auto def = ToMemoryStreamConfig(nullptr);
      if (!def) co_return Error::New(kComponent, "failed to create default stream settings").Base(def.error());
      settings = std::move(*def);
    }
    TransportDialer dialer = Dialers().Find(settings->ProtocolName);
    if (!dialer) co_return Error::New(kComponent, settings->ProtocolName, " dialer not registered").AtError();
    co_return co_await dialer(std::move(ctx), std::move(dest), std::move(settings));
  }
  if (dest.network == net::Network::UDP) {
    TransportDialer dialer = Dialers().Find("udp");
    if (!dialer) co_return Error::New(kComponent, "UDP dialer not registered").AtError();
    co_return co_await dialer(std::move(ctx), std::move(dest), std::move(settings));
  }
  co_return Error::New(kComponent, "unknown network ", net::NetworkSystemName(dest.network));
}

Result<void> RegisterProtocolConfigCreator(std::string_view name, ProtocolConfigCreator creator) {
  if (!Creators().Add(name, std::move(creator)))
    return Error::New(kComponent, "protocol ", name, " is already registered").AtError();
  return {};
}

Result<std::shared_ptr<const void>> CreateTransportConfig(std::string_view name) {
  ProtocolConfigCreator creator = Creators().Find(name);
  if (!creator) return Error::New(kComponent, "unknown transport protocol: ", name);
  return creator();
}

Result<void> RegisterTransportSettingsBuilder(std::string_view protocol, SettingsBuilder builder) {
  if (!TransportBuilders().Add(protocol, std::move(builder)))
    return Error::New(kComponent, "settings of transport ", protocol, " are already registered").AtError();
  return {};
}

Result<void> RegisterSecuritySettingsBuilder(std::string_view security, SettingsBuilder builder) {
  if (!SecurityBuilders().Add(security, std::move(builder)))
    return Error::New(kComponent, "settings of security ", security, " are already registered").AtError();
  return {};
}

SettingsBuilder TransportSettingsBuilder(std::string_view protocol) { return TransportBuilders().Find(protocol); }
SettingsBuilder SecuritySettingsBuilder(std::string_view security) { return SecurityBuilders().Find(security); }

}  // namespace kh::transport::internet
