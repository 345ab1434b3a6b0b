/*
 * Decodes the SRV and TXT records of a raw DNS response using the resolver library's own message
 * parser. Both decoders pass a callback to one shared walk over the answer section, which filters
 * the records, and the first error from either side ends the decode without a partial result. The
 * host and port split works on plain text and shares nothing with them.
 */
#include "core/transport/internet/dns_records.h"

#include <arpa/nameser.h>
#include <resolv.h>

namespace kh::transport::internet {

namespace {

constexpr std::string_view kComponent = "transport/internet";

// Walks the answer section, calling fn(rr) for each record of `type`.
template <typename Fn>
Result<void> ForEachAnswer(std::span<const uint8_t> message, ns_type type, Fn fn) {
  if (message.size() > 65535) return Error::New(kComponent, "DNS message too long");
  ns_msg msg;
  if (ns_initparse(message.data(), static_cast<int>(message.size()), &msg) < 0)
    return Error::New(kComponent, "malformed DNS message");
  int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) return Error::New(kComponent, "malformed DNS answer record");
    if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in) continue;
    KH_TRY(fn(msg, rr));
  }
  return {};
}

// Big-endian read of two bytes the caller has already bounds-checked: 0x01 0xBB gives 443.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

Result<std::vector<SrvRecord>> ParseSrvAnswer(std::span<const uint8_t> message) {
  std::vector<SrvRecord> out;
  KH_TRY(ForEachAnswer(message, ns_t_srv, [&](const ns_msg& msg, const ns_rr& rr) -> Result<void> {
    const uint8_t* rd = ns_rr_rdata(rr);
    size_t len = ns_rr_rdlen(rr);
    // Six bytes of fixed fields and at least one byte of name; this also keeps `len - 6` below
    // from wrapping.
    if (len < 7) return Error::New(kComponent, "malformed SRV record");
    SrvRecord r;
    r.Priority = Get16(rd);
    r.Weight = Get16(rd + 2);
    r.Port = Get16(rd + 4);
    char name[NS_MAXDNAME];
    // The name may be compressed with pointers to other parts of the message, so the expansion
    // needs the bounds of the whole message. `used` counts the bytes taken at `rd + 6`, not the
    // expanded length.
    int used = dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, name, sizeof name);
    if (used < 0 || static_cast<size_t>(used) > len - 6) return Error::New(kComponent, "malformed SRV target");
    r.Target = name;
    if (!r.Target.empty() && r.Target.back() != '.') r.Target += '.';
    out.push_back(std::move(r));
    return {};
  }));
  return out;
}

Result<std::vector<std::string>> ParseTxtAnswer(std::span<const uint8_t> message) {
  std::vector<std::string> out;
  KH_TRY(ForEachAnswer(message, ns_t_txt, [&](const ns_msg&, const ns_rr& rr) -> Result<void> {
    const uint8_t* rd = ns_rr_rdata(rr);
    size_t len = ns_rr_rdlen(rr);
    std::string text;
    for (size_t pos = 0; pos < len;) {
      size_t n = rd[pos++];
      // `pos` is already past the length byte and at most `len`, so the subtraction cannot wrap.
      if (n > len - pos) return Error::New(kComponent, "malformed TXT record");
      text.append(reinterpret_cast<const char*>(rd + pos), n);
      pos += n;
    }
    out.push_back(std::move(text));
    return {};
  }));
  return out;
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return std::nullopt;
    std::string_view port = s.substr(end + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(s.substr(1, end - 1)), std::string(port));
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  // An IPv6 address without brackets is ambiguous and refused: "::1" would leave ":" as its host.
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(s.substr(colon + 1)));
}

}  // namespace kh::transport::internet
