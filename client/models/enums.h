// The client's enumerations, in their declaration order. Where a value is stored or shown, its
// name is the enumerator's name ("udp", "fastest", "off"); nameOf() and fromName() convert.
#pragma once

#include <QString>

#include <array>
#include <optional>
#include <string_view>

namespace kh::client {

// State of the connection service.
enum class ConnectionStatus { disconnected, connecting, connected, error };

// How the server of a subscription is chosen; stored by name per subscription. `routing` only
// means something for a subscription whose documents carry their own balancers.
enum class ServerSelectionMode { fastest, routing };

// Result of the request through the tunnel after a connect.
enum class ConnectivityStatus { ok, failed };

// Result of the DNS probe after a connect.
enum class DnsHealthStatus { healthy, slow, failed };

// Result of checking the first DNS server's TLS certificate.
enum class DnsCertCheckResult { ok, certificateInvalid, unreachable };

// Transport of a DNS server entry; stored by name, shown by label ("UDP", "DoT", "DoH").
enum class DnsProtocol { udp, dot, doh };

// Split-tunnel mode; stored by name.
enum class SplitMode { off, bypass, only };

// Layout class derived from the window width.
enum class FormFactor { phone, tablet, desktop };

// The theme choice; stored by name.
enum class ThemeMode { system, light, dark };

// The names of each enumeration's values, indexed by value.
template <typename E>
struct EnumNames;

#define KH_CLIENT_ENUM_NAMES(E, ...)                                          \
  template <>                                                                 \
  struct EnumNames<E> {                                                       \
    static constexpr auto kNames = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

KH_CLIENT_ENUM_NAMES(ConnectionStatus, "disconnected", "connecting", "connected", "error");
KH_CLIENT_ENUM_NAMES(ServerSelectionMode, "fastest", "routing");
KH_CLIENT_ENUM_NAMES(ConnectivityStatus, "ok", "failed");
KH_CLIENT_ENUM_NAMES(DnsHealthStatus, "healthy", "slow", "failed");
KH_CLIENT_ENUM_NAMES(DnsCertCheckResult, "ok", "certificateInvalid", "unreachable");
KH_CLIENT_ENUM_NAMES(DnsProtocol, "udp", "dot", "doh");
KH_CLIENT_ENUM_NAMES(SplitMode, "off", "bypass", "only");
KH_CLIENT_ENUM_NAMES(FormFactor, "phone", "tablet", "desktop");
KH_CLIENT_ENUM_NAMES(ThemeMode, "system", "light", "dark");

#undef KH_CLIENT_ENUM_NAMES

// All values of an enumeration, in declaration order.
template <typename E>
constexpr std::array<E, EnumNames<E>::kNames.size()> allValues() {
  std::array<E, EnumNames<E>::kNames.size()> values{};
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<E>(i);
  return values;
}

template <typename E>
QString nameOf(E value) {
  const std::string_view name = EnumNames<E>::kNames.at(static_cast<size_t>(value));
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

// The value with exactly this name (case-sensitive), or absent.
template <typename E>
std::optional<E> fromName(const QString& name) {
  const auto& names = EnumNames<E>::kNames;
  for (size_t i = 0; i < names.size(); ++i) {
    if (name == QLatin1String(names[i].data(), static_cast<qsizetype>(names[i].size()))) {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// "UDP", "DoT", "DoH".
QString dnsProtocolLabel(DnsProtocol protocol);

}  // namespace kh::client
