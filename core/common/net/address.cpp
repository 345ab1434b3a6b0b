/*
 * Builds network addresses, ports and destinations from text, raw bytes or socket structures, and
 * turns them back into text. Raw IP bytes go through one conversion that also reduces IPv4-mapped
 * IPv6 to plain IPv4, so both spellings of a host give the same address. Text that is not an IP
 * literal becomes a domain, so parsing an address cannot fail, while parsing a port or destination
 * returns an error. Byte strings of a wrong length are logged and yield no address.
 */
#include "core/common/net/address.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cassert>
#include <cctype>
#include <charconv>
#include <cstring>

#include "core/common/log/log.h"

namespace kh::net {

namespace {
constexpr std::string_view kComponent = "common/net";

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

Address Address::IPv4(std::array<uint8_t, 4> b) {
  Address a;
  a.family_ = AddressFamily::IPv4;
  std::memcpy(a.ip_.data(), b.data(), 4);
  return a;
}

Address Address::IPv6(const std::array<uint8_t, 16>& b) {
  Address a;
  a.family_ = AddressFamily::IPv6;
  a.ip_ = b;
  return a;
}

Address Address::Domain(std::string name) {
  Address a;
  a.family_ = AddressFamily::Domain;
  a.domain_ = std::move(name);
  return a;
}

// The span points into this object, so it must not outlive the address. Callers check the family
// first: a domain trips the assertion, or gives an empty span where assertions are disabled.
std::span<const uint8_t> Address::IP() const {
  assert(family_ != AddressFamily::Domain && "IP() of a domain address");
  switch (family_) {
    case AddressFamily::IPv4: return {ip_.data(), 4};
    case AddressFamily::IPv6: return {ip_.data(), 16};
    default: return {};
  }
}

// Returns a reference to the member, valid as long as the address itself.
const std::string& Address::Domain() const {
  assert(family_ == AddressFamily::Domain && "Domain() of an IP address");
  return domain_;
}

std::string IPText(const Address& a) {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its terminator, so one
  // buffer serves both calls.
  char buf[INET6_ADDRSTRLEN];
  if (a.IsIPv4()) {
    inet_ntop(AF_INET, a.IP().data(), buf, sizeof buf);
    return buf;
  }
  if (a.IsIPv6()) {
    inet_ntop(AF_INET6, a.IP().data(), buf, sizeof buf);
    return buf;
  }
  return a.Domain();
}

std::string Address::String() const {
  // The brackets separate the address from a port added later, as in "[::1]:80".
  if (family_ == AddressFamily::IPv6) return "[" + IPText(*this) + "]";
  return IPText(*this);
}

const Address LocalHostIP = Address::IPv4({127, 0, 0, 1});
const Address AnyIP = Address::IPv4({0, 0, 0, 0});
const Address LocalHostIPv6 = Address::IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const Address AnyIPv6 = Address::IPv6({});

Address ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // Trimming is tried only when an end is not alphanumeric, a quick test that spares ordinary
  // names and IPv4 text. "::1" enters the branch too, but has no blanks to lose.
  if (!text.empty() && (!IsAlnum(text.front()) || !IsAlnum(text.back()))) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  }
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) return Address::IPv4({b[0], b[1], b[2], b[3]});
  if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return *IPAddress(b);
  // Whatever is left counts as a domain, the empty string included; the name is not checked here.
  return Address::Domain(std::move(s));
}

std::optional<Address> IPAddress(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return Address::IPv4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The prefix is ten zero bytes and two of 0xff; the last four bytes then hold the IPv4
    // address.
    if (std::memcmp(bytes.data(), kMapped, 12) == 0)
      return Address::IPv4({bytes[12], bytes[13], bytes[14], bytes[15]});
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), bytes.data(), 16);
    return Address::IPv6(b);
  }
  std::string hex;
  // The bytes are listed in decimal, so the three bytes 1, 2, 3 are logged as "[1 2 3]".
  for (size_t i = 0; i < bytes.size(); ++i) hex += (i ? " " : "") + std::to_string(bytes[i]);
  log::LogError(Severity::Error, Error::New(kComponent, "invalid IP format: [", hex, "]"));
  return std::nullopt;
}

Result<Port> PortFromString(std::string_view text) {
  // The wide signed type lets "70000" and "-1" parse as numbers, so the range check below rejects
  // them and reports the value.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer must reach the end of the text, which rejects "80x"; from_chars also takes no
  // leading blank or plus sign.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return Error::New(kComponent, "invalid port range: ", text);
  if (v < 0 || v > 65535) return Error::New(kComponent, "invalid port range: ", v);
  return static_cast<Port>(v);
}

bool PortList::Contains(Port p) const {
  for (const auto& r : Range)
    if (r.Contains(p)) return true;
  return false;
}

// Expands the ranges in list order with both ends included. Overlapping ranges repeat their ports,
// and a range whose From is above its To adds nothing.
std::vector<uint32_t> PortList::Ports() const {
  std::vector<uint32_t> out;
  for (const auto& r : Range)
    for (uint64_t p = r.From; p <= r.To; ++p) out.push_back(static_cast<uint32_t>(p));
  return out;
}

std::string_view NetworkName(Network n) {
  switch (n) {
    case Network::TCP: return "TCP";
    case Network::UDP: return "UDP";
    case Network::UNIX: return "UNIX";
    default: return "Unknown";
  }
}

std::string_view NetworkSystemName(Network n) {
  switch (n) {
    case Network::TCP: return "tcp";
    case Network::UDP: return "udp";
    case Network::UNIX: return "unix";
    default: return "unknown";
  }
}

// A UNIX destination has only its path, so no port is added.
std::string Destination::NetAddr() const {
  switch (network) {
    case Network::TCP:
    case Network::UDP: return address.String() + ":" + std::to_string(port);
    case Network::UNIX: return address.String();
    default: return {};
  }
}

// Gives the prefixed form that ParseDestination reads, such as "tcp:example.com:443".
std::string Destination::String() const {
  return std::string(NetworkSystemName(network)) + ":" + NetAddr();
}

Result<Destination> ParseDestination(std::string_view text) {
  // Without a known prefix the network keeps the default of Destination. Prefixes are matched in
  // lower case only.
  Destination d;
  if (text.starts_with("tcp:")) {
    d.network = Network::TCP;
    text.remove_prefix(4);
  } else if (text.starts_with("udp:")) {
    d.network = Network::UDP;
    text.remove_prefix(4);
  } else if (text.starts_with("unix:")) {
    text.remove_prefix(5);
    // All that follows the prefix is the path, so colons in it are not taken as a port separator.
    return UnixDestination(Address::Domain(std::string(text)));
  }
  // Split host and port the way a URL host:port is split: the port follows the last colon; an
  // IPv6 host must be bracketed when a port is given.
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos)
      return Error::New(kComponent, "address ", text, ": missing ']' in address");
    // For "[::1]:80" the bracket is found at 4, so the host is the three characters "::1", the
    // rest is ":80" and the port "80".
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':')
      return Error::New(kComponent, "address ", text, ": missing port in address");
    port = rest.substr(1);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return Error::New(kComponent, "address ", text, ": missing port in address");
    host = text.substr(0, colon);
    // Without brackets "::1:80" splits into "::1" and "80"; the colons left in the host make it
    // ambiguous, so it is refused.
    if (host.find(':') != std::string_view::npos)
      return Error::New(kComponent, "address ", text, ": too many colons in address");
    port = text.substr(colon + 1);
  }
  d.address = host.empty() ? AnyIP : ParseAddress(host);
  // An empty port, as in "example.com:", is accepted and leaves the default port.
  if (!port.empty()) {
    auto p = PortFromString(port);
    if (!p) return p.error();
    d.port = *p;
  }
  return d;
}

// Converts a socket address to a destination. `network` is used for the IP families alone; a UNIX
// address sets its own.
Result<Destination> DestinationFromSockaddr(const sockaddr* sa, unsigned len, Network network) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto a = *IPAddress({reinterpret_cast<const uint8_t*>(&in->sin_addr), 4});
    // The port is stored in network byte order, hence ntohs.
    return Destination{a, ntohs(in->sin_port), network};
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 peer on a dual-stack socket arrives as a mapped address and comes out as IPv4.
    auto a = *IPAddress({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16});
    return Destination{a, ntohs(in6->sin6_port), network};
  }
  if (sa->sa_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    size_t off = offsetof(sockaddr_un, sun_path);
    // Only the bytes covered by `len` belong to the path. An unnamed socket has none, so n is 0
    // and the path is empty.
    size_t n = len > off ? len - off : 0;
    std::string path(un->sun_path, strnlen(un->sun_path, n));
    // A leading zero byte marks an abstract Linux socket, whose name is bounded by its length and
    // not by a terminator. It is shown with "@": a zero byte followed by "abc" (n = 4) gives
    // "@abc".
    if (n > 0 && un->sun_path[0] == '\0') path = "@" + std::string(un->sun_path + 1, n - 1);
    return UnixDestination(Address::Domain(std::move(path)));
  }
  return Error::New(kComponent, "unknown address type: ", sa->sa_family);
}

// The IP bytes win over the domain. If their length is neither 4 nor 16, IPAddress logs an error
// and the domain is used instead.
Address IPOrDomain::AsAddress() const {
  if (!ip.empty()) {
    if (auto a = IPAddress(ip)) return *a;
  }
  return Address::Domain(domain);
}

}  // namespace kh::net
