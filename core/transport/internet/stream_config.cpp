/*
 * Keeps four process-wide registries, for transport dialers, default-settings creators and the
 * JSON builders of transport and security settings, and routes connections through the first of
 * them. Modules must register under a name before anything looks that name up; a name holds one
 * entry, and a second registration comes back as an error. Dial turns the destination's network
 * and the handler's prepared settings into a registry lookup, then leaves the connection attempt
 * to the dialer it found.
 */
#include "core/transport/internet/stream_config.h"

#include "core/common/registry/registry.h"

namespace kh::transport::internet {
namespace {

constexpr std::string_view kComponent = "transport/internet";

// A function-local static is constructed on first use, so a module that registers from another
// file's static initialiser still finds a constructed registry. The three accessors below rely on
// the same rule.
Registry<TransportDialer>& Dialers() {
  static Registry<TransportDialer> t;
  return t;
}
Registry<ProtocolConfigCreator>& Creators() {
  static Registry<ProtocolConfigCreator> t;
  return t;
}
Registry<SettingsBuilder>& TransportBuilders() {
  static Registry<SettingsBuilder> t;
  return t;
}
Registry<SettingsBuilder>& SecurityBuilders() {
  static Registry<SettingsBuilder> t;
  return t;
}

}  // namespace

Result<MemoryStreamConfigPtr> ToMemoryStreamConfig(const core::TypedMessage& settings) {
  if (!settings) return std::make_shared<const MemoryStreamConfig>();
  auto* sc = dynamic_cast<const StreamConfig*>(settings.get());
  if (sc == nullptr) return Error::New(kComponent, "not a stream config");
  // A StreamConfig without prepared settings counts as no settings, so a successful result is a
  // non-null pointer on each path.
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
      // The default ProtocolName is "tcp", so null settings end in the "tcp" lookup below.
      auto def = ToMemoryStreamConfig(nullptr);
      if (!def) co_return Error::New(kComponent, "failed to create default stream settings").Base(def.error());
      settings = std::move(*def);
    }
    // This local copy stays in the coroutine frame across the co_await, which keeps the function
    // object and its captures alive while the task it started is running.
    TransportDialer dialer = Dialers().Find(settings->ProtocolName);
    if (!dialer) co_return Error::New(kComponent, settings->ProtocolName, " dialer not registered").AtError();
    co_return co_await dialer(std::move(ctx), std::move(dest), std::move(settings));
  }
  if (dest.network == net::Network::UDP) {
    // The transport name in `settings` plays no part here, and a null pointer is passed on as it
    // is.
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

Result<core::TypedMessage> CreateTransportConfig(std::string_view name) {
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
