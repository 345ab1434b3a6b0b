// HTTP, TLS, BitTorrent and uTP sniffers and the shared ClientHello parser.
#include "core/app/dispatcher/sniff/sniff.h"

#include <array>
#include <chrono>
#include <cstdlib>

#include "core/common/net/address.h"

namespace kh::sniff {
namespace {

constexpr std::string_view kComponent = "app/dispatcher";

// Gives the sniffers' own code a category and a text. The case names the single enumerator; any
// other integer wrapped in this category falls through to the generic text.
class SniffCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kh.sniff"; }
  std::string message(int c) const override {
    switch (static_cast<errc>(c)) {
      case errc::need_more_data: return "protocol matches, but need more data to complete sniffing";
    }
    return "unknown sniff error";
  }
};

// Reads two bytes in network order, so 0x01 0xBB gives 443. There is no bounds check here: the
// caller must already know that at + 1 lies inside the span.
uint16_t BE16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}

// Maps ASCII letters only, whatever the locale, so bytes from 0x80 up pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  return true;
}

// The result is a view into the argument, so it lives no longer than the sniffed bytes. A value
// made only of blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// Splits a Host header value into host and port (default 80). A bracketed host may carry an IPv6
// literal; an unbracketed host with more than one colon is rejected.
Result<std::string> HostFromHeader(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  bool has_port = false;
  // The bracketed form is tested first because an IPv6 literal is full of colons that the other
  // branch would reject. For "[2001:db8::1]:8443" the bracket closes at index 12, so the host is
  // the 11 characters after '[' and the rest is ":8443".
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos)
      return Error::New(kComponent, "address ", value, ": missing ']' in address");
    host = value.substr(1, close - 1);
    auto rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return Error::New(kComponent, "address ", value, ": unexpected text after ']'");
      port = rest.substr(1);
      has_port = true;
    }
  } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
    if (value.find(':', colon + 1) != std::string_view::npos)
      return Error::New(kComponent, "address ", value, ": too many colons in address");
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    has_port = true;
  }
  // The port is checked only so that a bad one fails the whole header; its value is then dropped,
  // since the result carries just the host.
  if (has_port) {
    auto p = net::PortFromString(port);
    if (!p) return p.error();
  }
  return net::ParseAddress(host).String();
}

}  // namespace

// Error categories compare by address, so every code must refer to this one object for
// IsNeedMoreData to recognise it.
const std::error_category& sniff_category() {
  static const SniffCategory category;
  return category;
}

Error ErrProtoNeedMoreData() {
  static const Error e(make_error_code(errc::need_more_data));
  return e;
}

Result<ContentResult> SniffHTTP(std::span<const uint8_t> data, Attributes* attributes) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  static constexpr std::array<std::string_view, 7> kMethods = {
      "get", "post", "head", "put", "delete", "options", "connect"};
  bool matched = false;
  // The size test comes before each comparison, which makes the order of the table matter: "GE" is
  // undecided at once, and "XYZW " passes the three- and four-letter methods but is undecided at
  // "delete", which needs six bytes. Only input of at least seven bytes can be refused as not
  // HTTP.
  for (auto m : kMethods) {
    if (text.size() < m.size()) return ErrNoClue();
    if (StartsWithNoCase(text, m)) {
      matched = true;
      break;
    }
  }
  if (!matched) return Error::New(kComponent, "not an HTTP method");

  // Decided once before the loop, because the loop itself fills the map; testing for emptiness at
  // each header would stop after the first one.
  const bool store = attributes != nullptr && attributes->empty();
  std::string domain;
  bool have_host = false;
  std::string_view first_line;
  size_t pos = 0;
  // After a last line without '\n', pos becomes text.size() + 1 and the loop ends. When the text
  // ends in '\n', pos equals text.size() and one more empty line is seen, which acts as the end of
  // the headers.
  for (bool first = true; pos <= text.size(); first = false) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first_line = line;
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(line.substr(0, colon));
    for (auto& c : key) c = Lower(c);
    auto value = Trim(line.substr(colon + 1));
    // Stored before the host is examined, so the map keeps the trimmed raw value, port included. A
    // repeated header overwrites the earlier one here, while the domain comes from the first Host
    // line.
    if (store) (*attributes)[key] = std::string(value);
    if (key == "host" && !have_host) {
      auto host = HostFromHeader(value);
      if (!host) return host.error();
      domain = std::move(*host);
      have_host = true;
    }
  }
  // Pseudo-headers are added only if at least one real header was stored. For "GET /path?q=1
  // HTTP/1.1" the blanks are at 3 and 13, so the path is the 9 characters from index 4; a third
  // blank leaves both keys out.
  if (store && !attributes->empty()) {
    // The request line: method, path, version separated by single blanks.
    auto a = first_line.find(' ');
    auto b = a == std::string_view::npos ? a : first_line.find(' ', a + 1);
    if (b != std::string_view::npos && first_line.find(' ', b + 1) == std::string_view::npos) {
      (*attributes)[":method"] = std::string(first_line.substr(0, a));
      (*attributes)[":path"] = std::string(first_line.substr(a + 1, b - a - 1));
    }
  }
  if (domain.empty()) return ErrNoClue();
  return ContentResult("http1", std::move(domain));
}

// Walks the message with a cursor p, checking each length before stepping over its field. Up to
// the extensions, running out of bytes is no-clue; from there on a length that does not fit is a
// definite error. The end is taken from the span and not from the handshake length, so pass
// exactly one message.
Result<std::string> ParseClientHelloServerName(std::span<const uint8_t> d) {
  const auto not_hello = [] { return Error::New(kComponent, "not client hello"); };
  const size_t n = d.size();
  // Also makes the read of the session id length at index 38 valid.
  if (n < 42) return ErrNoClue();
  if (d[0] != 1) return not_hello();  // handshake type client_hello
  // Handshake header (4), client version (2), random (32), then the session id.
  size_t sid_len = d[38];
  if (sid_len > 32) return not_hello();
  size_t p = 39 + sid_len;
  if (p + 2 > n) return ErrNoClue();
  size_t cs_len = BE16(d, p);
  if (cs_len % 2 != 0) return not_hello();
  p += 2;
  if (p + cs_len > n) return ErrNoClue();
  p += cs_len;
  if (p + 1 > n) return ErrNoClue();
  size_t comp_len = d[p];
  p += 1;
  if (p + comp_len > n) return ErrNoClue();
  p += comp_len;
  if (p + 2 > n) return ErrNoClue();
  size_t ext_len = BE16(d, p);
  p += 2;
  // The extensions must fill the rest of the message exactly, which lets the loop below use n as
  // their end.
  if (ext_len != n - p) return not_hello();
  while (p < n) {
    if (n - p < 4) return not_hello();
    uint16_t type = BE16(d, p);
    size_t len = BE16(d, p + 2);
    p += 4;
    if (len > n - p) return not_hello();
    auto ext = d.subspan(p, len);
    p += len;
    // Other extensions are skipped by their length alone; their contents are not looked at.
    if (type != 0) continue;
    // server_name: a 16-bit list length, then entries of type (1), length (2), name.
    if (ext.size() < 2) return not_hello();
    size_t list_len = BE16(ext, 0);
    if (list_len != ext.size() - 2) return not_hello();
    size_t q = 2;
    while (q < ext.size()) {
      if (ext.size() - q < 3) return not_hello();
      uint8_t name_type = ext[q];
      size_t name_len = BE16(ext, q + 1);
      q += 3;
      if (name_len > ext.size() - q) return not_hello();
      auto name = ext.subspan(q, name_len);
      q += name_len;
      // Entries of another name type are passed over, and the first one of type 0 decides the
      // answer.
      if (name_type != 0) continue;
      for (uint8_t c : name)
        if (c <= 32) return ErrProtoNeedMoreData();
      if (!name.empty() && name.back() == '.') return not_hello();
      return std::string(reinterpret_cast<const char*>(name.data()), name.size());
    }
  }
  // Reached by a well-formed ClientHello that has no host name entry too, so this text does not
  // prove that the bytes were not TLS.
  return Error::New(kComponent, "not TLS header");
}

Result<ContentResult> SniffTLS(std::span<const uint8_t> data) {
  if (data.size() < 5) return ErrNoClue();
  if (data[0] != 22 || data[1] != 3) return Error::New(kComponent, "not TLS header");
  size_t record_len = BE16(data, 3);
  // Waits for the whole record before parsing. Bytes after the record are cut off by the subspan,
  // as the parser needs an exact end.
  if (data.size() - 5 < record_len) return ErrNoClue();
  auto name = ParseClientHelloServerName(data.subspan(5, record_len));
  if (!name) return name.error();
  return ContentResult("tls", std::move(*name));
}

Result<ContentResult> SniffBitTorrent(std::span<const uint8_t> data) {
  if (data.size() < 20) return ErrNoClue();
  static constexpr std::string_view kProtocol = "BitTorrent protocol";
  std::string_view tag(reinterpret_cast<const char*>(data.data()) + 1, kProtocol.size());
  if (data[0] != 19 || tag != kProtocol) return Error::New(kComponent, "not bittorrent header");
  return ContentResult("bittorrent", "");
}

// With now = 2^32 + 10 and timestamp 0xffffffff, the first guess lies 2^32 - 11 ahead, more than
// half a window, so one window is taken off and t ends up 11 µs before now.
bool UTPTimestampPlausible(uint32_t timestamp, int64_t now) {
  // Place the timestamp in the 2^32 µs window whose value lies nearest to `now`.
  constexpr int64_t kWindow = int64_t{1} << 32;
  int64_t base = now - (now & (kWindow - 1));
  int64_t t = base + timestamp;
  if (t - now > kWindow / 2) t -= kWindow;
  if (now - t > kWindow / 2) t += kWindow;
  constexpr int64_t kLimit = 86'400'000'000'000;
  return std::llabs(now - t) <= kLimit;
}

Result<ContentResult> SniffUTP(std::span<const uint8_t> data, int64_t now) {
  const auto not_utp = [] { return Error::New(kComponent, "not bittorrent header"); };
  const size_t n = data.size();
  if (n < 20) return ErrNoClue();
  uint8_t type = data[0] >> 4;
  uint8_t version = data[0] & 0x0f;
  if (type >= 5 || version != 1) return not_utp();
  uint8_t ext = data[1];
  if (ext > 1) return not_utp();
  size_t p = 2;
  // Each extension starts with the type of the next one and its own length. In 21 01 01 02 aa bb
  // 00 00 the first takes two bytes of data, the second none and ends the chain, leaving p at 8.
  // Since p stays at or below n, the unsigned n - p cannot wrap.
  while (ext == 1) {
    if (n - p < 2) return ErrNoClue();
    ext = data[p];
    size_t len = data[p + 1];
    p += 2;
    if (ext > 1) return not_utp();
    if (n - p < len) return ErrNoClue();
    p += len;
  }
  // Connection id (2), then the timestamp in microseconds (4).
  if (n - p < 6) return ErrNoClue();
  p += 2;
  // The casts keep the shifts unsigned; as an int, a top byte of 0x80 or more would reach the sign
  // bit.
  uint32_t ts = static_cast<uint32_t>(data[p]) << 24 | static_cast<uint32_t>(data[p + 1]) << 16 |
                static_cast<uint32_t>(data[p + 2]) << 8 | data[p + 3];
  // Any negative time selects the system clock, which lets tests pass a fixed one.
  if (now < 0) {
    now = std::chrono::duration_cast<std::chrono::microseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count();
  }
  if (!UTPTimestampPlausible(ts, now)) return not_utp();
  return ContentResult("bittorrent", "");
}

}  // namespace kh::sniff
