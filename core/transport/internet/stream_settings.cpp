/*
 * Turns the JSON of a "streamSettings" object into prepared transport settings in two steps.
 * Decode reads the plain fields and stores the nested objects as raw JSON; Build later resolves
 * the transport name, runs the registered builders over the stored objects, and adds security,
 * socket options and the alternative endpoint. Between the two steps the loader can read the
 * security name and the dialer proxy, or override the proxy, without building anything. Modules
 * must have registered their builders before Build runs, because a missing builder is how it
 * recognises a layer that is not available.
 */
#include "core/transport/internet/stream_settings.h"

#include <boost/json.hpp>

#include "core/common/log/log.h"
#include "core/infra/conf/json.h"
#include "core/transport/internet/stream_config.h"

namespace kh::transport::internet {

namespace json = boost::json;
using conf::kCaller;

namespace {

// The result is an Error at warning severity, made to be logged: TransportProtocol still succeeds
// after logging it.
Error Deprecated(std::string_view feature, std::string_view replacement) {
  return Error::New(kCaller, "The feature ", feature,
                    " is deprecated, not recommended for using and might be removed. Please migrate to ", replacement,
                    " as soon as possible.")
      .AtWarning();
}

// Settings objects of the transports: key (lower case), protocol, name in build errors. The
// first key of a protocol wins over the later ones.
struct TransportObject {
  // Matches the spelling Decode uses as the key of `objects_`, so Build can look it up directly.
  std::string_view key;
  std::string_view protocol;
  std::string_view what;  // empty: errors pass unwrapped
};
constexpr TransportObject kTransportObjects[] = {
    {"rawsettings", "tcp", "RAW"},
    {"tcpsettings", "tcp", "RAW"},
    {"xhttpsettings", "splithttp", "XHTTP"},
    {"splithttpsettings", "splithttp", "XHTTP"},
    {"kcpsettings", "mkcp", "mKCP"},
    {"wssettings", "websocket", "WebSocket"},
    {"grpcsettings", "grpc", ""},
    {"httpupgradesettings", "httpupgrade", "HTTPUpgrade"},
    {"hysteriasettings", "hysteria", "Hysteria"},
};
// Objects outside the transport table. Decode stores them under these exact strings, and Build and
// DialerProxy search with the same ones, so a key changed here must change there too.
constexpr std::string_view kOtherObjects[] = {"tlssettings", "realitysettings", "sockopt", "finalmask"};

Error NotImplemented(std::string_view what, std::string_view name) {
  return Error::New(kCaller, what, " \"", name, "\" is not implemented yet").AtError();
}

// The cause is chained behind the new text, giving "Failed to build TLS config. > " followed by
// the module's own message.
Error BuildFailed(std::string_view what, Error cause) {
  return Error::New(kCaller, "Failed to build ", what, " config.").Base(std::move(cause));
}

// Masks have no layer in this build: a list that names any is refused, each entry with the
// error of its type (unknown, not implemented, or invalid).
Result<void> CheckMasks(const json::value& finalmask) {
  if (!finalmask.is_object()) return Error::New(kCaller, "finalmask must be an object");
  conf::Decoder d;
  bool any = false;
  for (const auto& [key, value] : finalmask.as_object()) {
    const conf::ConfigRegistry* registry = nullptr;
    if (conf::KeyMatches(key, "tcp")) registry = &conf::StreamMaskConfigs();
    else if (conf::KeyMatches(key, "udp")) registry = &conf::DatagramMaskConfigs();
    // Keys other than "tcp" and "udp", and null values, are passed over without an error.
    if (!registry || value.is_null()) continue;
    if (!value.is_array()) return Error::New(kCaller, "finalmask: \"", std::string_view(key), "\" must be an array");
    for (const auto& mask : value.as_array()) {
      std::string type;
      // Collected before loading because it goes into the error text alone; it stays empty when
      // the entry is not an object or has no string "type".
      if (mask.is_object())
        for (const auto& [k, v] : mask.as_object())
          if (conf::KeyMatches(k, "type") && v.is_string()) type = std::string(v.as_string());
      auto record = conf::LoadTyped(*registry, d, mask);
      if (!record) return Error::New(kCaller, "failed to build mask with type ", type).Base(record.error());
      auto built = (*record)->Build();
      if (!built) return Error::New(kCaller, "failed to build mask with type ", type).Base(built.error());
      // Reached once an entry has loaded and built, so a faulty mask is reported with its own
      // error before the general refusal below. A list such as {"tcp": []} never gets here and is
      // accepted.
      any = true;
    }
  }
  if (any) return Error::New(kCaller, "finalmask is not implemented yet").AtError();
  return {};
}

}  // namespace

Result<std::string> TransportProtocol(std::string_view network) {
  // Matching uses the lower-case copy, while the unknown-transport error quotes the value as the
  // user wrote it.
  std::string n = conf::Lower(network);
  if (n.empty() || n == "raw" || n == "tcp") return std::string("tcp");
  if (n == "xhttp" || n == "splithttp") return std::string("splithttp");
  if (n == "kcp" || n == "mkcp") return std::string("mkcp");
  if (n == "grpc") {
    // Logged on each call, so a Build that goes on to refuse the transport as not implemented has
    // already issued the warning.
    log::LogError(Severity::Warning, Deprecated("gRPC transport (with unnecessary costs, etc.)", "XHTTP stream-up H2"));
    return std::string("grpc");
  }
  if (n == "ws" || n == "websocket") {
    log::LogError(Severity::Warning, Deprecated("WebSocket transport (with ALPN http/1.1, etc.)", "XHTTP H2 & H3"));
    return std::string("websocket");
  }
  if (n == "httpupgrade") {
    log::LogError(Severity::Warning, Deprecated("HTTPUpgrade transport (with ALPN http/1.1, etc.)", "XHTTP H2 & H3"));
    return std::string("httpupgrade");
  }
  if (n == "hysteria") return std::string("hysteria");
  if (n == "h2" || n == "h3" || n == "http")
    return RemovedError(kCaller, "HTTP transport (without header padding, etc.)", "XHTTP stream-one H2 & H3");
  if (n == "quic") return RemovedError(kCaller, "QUIC transport (without web service, etc.)", "XHTTP stream-one H3");
  return Error::New(kCaller, "Config: unknown transport protocol: ", network);
}

Result<void> StreamSettingsConfig::Decode(conf::Decoder& d, const json::value& v) {
  auto o = conf::Object::Of(d, v, "streamSettings object");
  if (!o) return o.error();
  KH_TRY(o->Get("network", network_));
  KH_TRY(o->Get("security", security_));
  // Each object is copied, so Build does not need `v` to outlive this call. Nothing inside is
  // checked yet: a bad "tlsSettings" passes Decode and fails in Build. Both spellings of a
  // transport's object are kept here, and Build chooses between them.
  for (const auto& t : kTransportObjects)
    if (const json::value* x = o->Find(t.key)) objects_[std::string(t.key)] = *x;
  for (std::string_view key : kOtherObjects)
    if (const json::value* x = o->Find(key)) objects_[std::string(key)] = *x;
  if (const json::value* a = o->Find("address")) {
    auto s = conf::DecodeString(d, *a, "address");
    if (!s) return s.error();
    address_ = std::move(*s);
  }
  KH_TRY(o->Get("port", port_));
  return {};
}

// Folds "none" and "" into the empty string and lower-cases the rest without validating it: "Xtls"
// gives "xtls" here and is rejected in Build.
std::string StreamSettingsConfig::SecurityName() const {
  std::string s = conf::Lower(security_);
  return s == "none" ? std::string() : s;
}

// Reads the stored JSON rather than built socket options, so it already works between Decode and
// Build.
std::string StreamSettingsConfig::DialerProxy() const {
  if (dialer_proxy_) return *dialer_proxy_;
  auto it = objects_.find("sockopt");
  if (it == objects_.end() || !it->second.is_object()) return {};
  std::string tag;
  // A later matching key replaces an earlier one, and a value that is not a string resets the tag
  // to empty.
  for (const auto& [k, v] : it->second.as_object())
    if (conf::KeyMatches(k, "dialerproxy")) tag = v.is_string() ? std::string(v.as_string()) : std::string();
  return tag;
}

// An empty tag counts as set: it hides the tag in "sockopt" and is written over it in Build.
void StreamSettingsConfig::SetDialerProxy(std::string tag) { dialer_proxy_ = std::move(tag); }

Result<core::TypedMessage> StreamSettingsConfig::Build() const {
  auto config = std::make_shared<MemoryStreamConfig>();
  auto protocol = TransportProtocol(network_);
  if (!protocol) return protocol.error();
  config->ProtocolName = *protocol;
  if (!TransportSettingsBuilder(config->ProtocolName)) return NotImplemented("transport", config->ProtocolName);

  // Every transport object given is built, selected or not; objects of transports whose module is
  // not linked in are only refused when their transport is the selected one (above).
  std::map<std::string, core::TypedMessage, std::less<>> transports;
  for (const auto& t : kTransportObjects) {
    auto it = objects_.find(std::string(t.key));
    // Table order decides between two spellings. With both "rawSettings" and "tcpSettings" given,
    // the first is built for "tcp" and the second is skipped unbuilt, so errors inside it go
    // unreported.
    if (it == objects_.end() || transports.count(t.protocol)) continue;
    SettingsBuilder builder = TransportSettingsBuilder(t.protocol);
    if (!builder) continue;
    auto built = builder(it->second);
    if (!built) return t.what.empty() ? built.error() : BuildFailed(t.what, built.error());
    transports.emplace(std::string(t.protocol), std::move(*built));
  }
  // When no object was given and no default creator is registered either, ProtocolSettings stays
  // null, which stands for the defaults.
  if (auto it = transports.find(config->ProtocolName); it != transports.end()) {
    config->ProtocolSettings = it->second;
  } else if (auto def = CreateTransportConfig(config->ProtocolName)) {
    config->ProtocolSettings = std::move(*def);
  }

  const std::string security = conf::Lower(security_);
  if (security == "tls" || security == "reality") {
    const bool tls = security == "tls";
    std::string_view key = tls ? "tlssettings" : "realitysettings";
    auto it = objects_.find(std::string(key));
    // These checks come before the builder lookup, so an unsupported transport or an absent
    // "realitySettings" is reported as such even when no REALITY module is registered.
    if (!tls) {
      const auto& p = config->ProtocolName;
      if (p != "tcp" && p != "splithttp" && p != "grpc")
        return Error::New(kCaller, "REALITY only supports RAW, XHTTP and gRPC for now.");
      if (it == objects_.end()) return Error::New(kCaller, "REALITY: Empty \"realitySettings\".");
    }
    SettingsBuilder builder = SecuritySettingsBuilder(security);
    if (!builder) return NotImplemented("security", security);
    // Stands in for a missing "tlsSettings"; the static gives the conditional below a const object
    // to refer to, so neither branch copies JSON.
    static const json::value kEmpty = json::object();
    auto built = builder(it == objects_.end() ? kEmpty : it->second);
    if (!built) return BuildFailed(tls ? "TLS" : "REALITY", built.error());
    config->SecurityType = security;
    config->SecuritySettings = std::move(*built);
  } else if (security == "kyte") {
    return RemovedError(kCaller, "Legacy KYTE", "kyte-dovn-vision with TLS or REALITY");
  } else if (!security.empty() && security != "none") {
    return Error::New(kCaller, "Unknown security \"", security_, "\".");
  }

  // Stays mutable until the proxy override is applied, then becomes pointer-to-const in the
  // config.
  std::shared_ptr<SocketConfig> sockopt;
  if (auto it = objects_.find("sockopt"); it != objects_.end()) {
    auto built = BuildSocketConfig(it->second);
    if (!built) return Error::New(kCaller, "Failed to build sockopt.").Base(built.error());
    sockopt = std::make_shared<SocketConfig>(std::move(*built));
  }
  // Must follow BuildSocketConfig, otherwise the tag from the JSON would replace the override. The
  // other socket options are kept.
  if (dialer_proxy_) {
    if (!sockopt) sockopt = std::make_shared<SocketConfig>();
    sockopt->DialerProxy = *dialer_proxy_;
  }
  config->SocketSettings = std::move(sockopt);

  if (auto it = objects_.find("finalmask"); it != objects_.end()) KH_TRY(CheckMasks(it->second));

  // A port without an address has no effect, and an address without a port gets port 0.
  if (address_) config->Destination = net::TCPDestination(net::ParseAddress(*address_), port_.value_or(0));

  auto out = std::make_shared<StreamConfig>();
  out->Settings = std::move(config);
  return core::TypedMessage(std::move(out));
}

Result<void> RegisterStreamSettingsConfig() {
  // The factory returns a new record on each call, so decoded state is not shared between
  // handlers.
  return conf::RegisterStreamSettings([] { return std::make_unique<StreamSettingsConfig>(); });
}

}  // namespace kh::transport::internet
