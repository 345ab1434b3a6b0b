// Endpoints inside the core: addresses, ports, networks and destinations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"

struct sockaddr;

namespace kh::net {

enum class AddressFamily : uint8_t { IPv4, IPv6, Domain };

// An IPv4 address, an IPv6 address or a domain name. IP bytes are stored inline; a domain keeps
// its text. Value type, cheap to copy for IP kinds.
class Address {
 public:
  Address() = default;  // IPv4 0.0.0.0
  static Address IPv4(std::array<uint8_t, 4> b);
  static Address IPv6(const std::array<uint8_t, 16>& b);
  static Address Domain(std::string name);

  AddressFamily Family() const { return family_; }
  bool IsIP() const { return family_ != AddressFamily::Domain; }
  bool IsIPv4() const { return family_ == AddressFamily::IPv4; }
  bool IsIPv6() const { return family_ == AddressFamily::IPv6; }
  bool IsDomain() const { return family_ == AddressFamily::Domain; }

  // The address bytes: 4 for IPv4, 16 for IPv6. Asking a domain for its bytes is a programming
  // error (asserted); release builds get an empty span.
  std::span<const uint8_t> IP() const;
  // The name of a domain address (asserted to be one).
  const std::string& Domain() const;

  // Dotted decimal for IPv4, "[v6]" for IPv6, the name for a domain.
  std::string String() const;

  friend bool operator==(const Address& a, const Address& b) {
    if (a.family_ != b.family_) return false;
    if (a.family_ == AddressFamily::Domain) return a.domain_ == b.domain_;
    return a.ip_ == b.ip_;
  }

 private:
  AddressFamily family_ = AddressFamily::IPv4;
  std::array<uint8_t, 16> ip_{};
  std::string domain_;
};

extern const Address LocalHostIP;    // 127.0.0.1
extern const Address AnyIP;          // 0.0.0.0
extern const Address LocalHostIPv6;  // ::1
extern const Address AnyIPv6;        // ::

// Removes one pair of surrounding square brackets, trims surrounding blanks when the first or
// last character is not alphanumeric; an IP literal gives an IP address, anything else a domain.
Address ParseAddress(std::string_view text);
// 4 bytes give IPv4; 16 give IPv6 unless IPv4-mapped (then IPv4); other lengths log
// "invalid IP format: " and give nothing.
std::optional<Address> IPAddress(std::span<const uint8_t> bytes);
// The standard text of an IP (no brackets for IPv6); used where a bare form is needed.
std::string IPText(const Address& a);

using Port = uint16_t;
Result<Port> PortFromString(std::string_view text);
inline std::string PortString(Port p) { return std::to_string(p); }

struct PortRange {
  uint32_t From = 0;
  uint32_t To = 0;
  bool Contains(Port p) const { return From <= p && p <= To; }
};

struct PortList {
  std::vector<PortRange> Range;
  bool Contains(Port p) const;
  std::vector<uint32_t> Ports() const;
};

enum class Network : uint8_t { Unknown = 0, TCP = 2, UDP = 3, UNIX = 4 };
std::string_view NetworkName(Network n);        // "TCP", "UDP", "UNIX", "Unknown"
std::string_view NetworkSystemName(Network n);  // "tcp", "udp", "unix", "unknown"

struct Destination {
  Address address;
  Port port = 0;
  Network network = Network::Unknown;

  bool IsValid() const { return network != Network::Unknown; }
  // "host:port" for TCP and UDP (IPv6 in brackets), the path for UNIX, empty otherwise.
  std::string NetAddr() const;
  // "tcp:", "udp:", "unix:" or "unknown:" followed by NetAddr().
  std::string String() const;

  friend bool operator==(const Destination&, const Destination&) = default;
};

inline Destination TCPDestination(Address a, Port p) { return {std::move(a), p, Network::TCP}; }
inline Destination UDPDestination(Address a, Port p) { return {std::move(a), p, Network::UDP}; }
inline Destination UnixDestination(Address a) { return {std::move(a), 0, Network::UNIX}; }

Result<Destination> ParseDestination(std::string_view text);
// TCP/UDP socket addresses by `network`, AF_UNIX gives UNIX with the path. Unsupported families
// give an error.
Result<Destination> DestinationFromSockaddr(const sockaddr* sa, unsigned len, Network network);

// Configuration forms.
struct IPOrDomain {
  std::vector<uint8_t> ip;  // 4 or 16 bytes when it holds an IP
  std::string domain;
  Address AsAddress() const;
};

struct Endpoint {
  Network network = Network::Unknown;
  IPOrDomain address;
  uint32_t port = 0;
};

}  // namespace kh::net
