/*
 * Turns JSON values of the configuration into addresses, ports, lists, durations and server
 * entries. A decoder first checks the kind of the value, then parses it, and returns the first
 * error it meets instead of a partial result. The decoders build on each other: both port decoders
 * share ParseRangeText, network lists go through DecodeStringList, and server entries use
 * DecodeAddress. Nothing is cached, so environment settings are read anew at each decode.
 */
#include "core/infra/conf/common.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "core/common/platform/env.h"

namespace kh::conf {

namespace {

// Returns a view into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kEnvPrefix = "env:";

// "a-b" (or one number) into a range.
Result<net::PortRange> ParseRangeText(std::string_view text) {
  // Splits at the first dash, so "1-2-3" becomes "1" and "2-3", and the second part must then pass
  // as a port by itself.
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto p = net::PortFromString(Trim(text));
    if (!p) return p.error();
    return net::PortRange{*p, *p};
  }
  auto from = net::PortFromString(Trim(text.substr(0, dash)));
  if (!from) return from.error();
  auto to = net::PortFromString(Trim(text.substr(dash + 1)));
  if (!to) return to.error();
  return net::PortRange{*from, *to};
}

}  // namespace

std::string EnvValue(std::string_view name) { return platform::EnvFlag(std::string(name)).GetValue(""); }

Result<net::Address> DecodeAddress(const json::value& v) {
  if (!v.is_string()) return Error::New(kCaller, "invalid address: ", RawText(v));
  std::string_view text = v.get_string();
  // The setting's value goes straight to the parser; a value that itself begins with "env:" is not
  // looked up again.
  if (text.starts_with(kEnvPrefix)) return net::ParseAddress(EnvValue(text.substr(kEnvPrefix.size())));
  return net::ParseAddress(text);
}

Result<net::PortList> DecodePortList(const json::value& v) {
  net::PortList list;
  if (v.is_int64() || v.is_uint64()) {
    // The sign is noted before the cast to unsigned, where -1 would turn into a huge number.
    bool negative = v.is_int64() && v.get_int64() < 0;
    uint64_t n = v.is_int64() ? static_cast<uint64_t>(v.get_int64()) : v.get_uint64();
    // Two limits give two messages: 5000000000 exceeds 32 bits and is an "invalid port", while
    // 70000 fits and fails below as an "invalid port range".
    if (negative || n > UINT32_MAX) return Error::New(kCaller, "invalid port: ", RawText(v));
    if (n > 65535) return Error::New(kCaller, "invalid port range: ", n);
    if (n != 0) list.Range.push_back({static_cast<uint32_t>(n), static_cast<uint32_t>(n)});
    return list;
  }
  if (!v.is_string()) return Error::New(kCaller, "invalid port: ", RawText(v));
  std::string_view rest = v.get_string();
  while (true) {
    size_t comma = rest.find(',');
    // Without a comma, substr takes all that is left, so the last item is handled before the loop
    // ends. " 80 , ,443," gives 80, an empty item, 443 and another empty item, hence two ports.
    std::string_view item = Trim(rest.substr(0, comma));
    if (!item.empty()) {
      if (item.find('-') != std::string_view::npos || item.find(kEnvPrefix) != std::string_view::npos) {
        std::string text(item);
        if (item.starts_with(kEnvPrefix)) text = EnvValue(item.substr(kEnvPrefix.size()));
        auto r = ParseRangeText(text);
        // Names the item as written, "env:" included; the value it was replaced by shows up at
        // most in the wrapped cause.
        if (!r) return Error::New(kCaller, "invalid port range: ", item).Base(r.error());
        list.Range.push_back(*r);
      } else {
        auto p = net::PortFromString(item);
        if (!p) return Error::New(kCaller, "invalid port: ", item).Base(p.error());
        list.Range.push_back({*p, *p});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return list;
}

Result<net::PortRange> DecodePortRange(const json::value& v) {
  if (v.is_int64() || v.is_uint64()) {
    bool negative = v.is_int64() && v.get_int64() < 0;
    uint64_t n = v.is_int64() ? static_cast<uint64_t>(v.get_int64()) : v.get_uint64();
    if (negative || n > 65535) return Error::New(kCaller, "invalid port range: ", RawText(v));
    // Port 0 is kept here as the range 0 to 0, whereas DecodePortList drops it.
    return net::PortRange{static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
  }
  if (!v.is_string()) return Error::New(kCaller, "invalid port range: ", RawText(v));
  auto r = ParseRangeText(v.get_string());
  if (!r) return r.error();
  // ParseRangeText takes the ends in either order, so they are compared here: "20-10" fails with
  // "20 -> 10".
  if (r->To < r->From) return Error::New(kCaller, "invalid port range ", r->From, " -> ", r->To);
  return *r;
}

Result<std::vector<std::string>> DecodeStringList(const json::value& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    std::string_view rest = v.get_string();
    while (true) {
      size_t comma = rest.find(',');
      // Empty pieces are kept: "" gives one empty string and "a,,b" gives three entries.
      out.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  if (v.is_array()) {
    out.reserve(v.get_array().size());
    for (const auto& item : v.get_array()) {
      // One wrong item fails the whole list, and the message shows the complete array.
      if (!item.is_string()) return Error::New(kCaller, "unknown format of a string list: ", RawText(v));
      out.emplace_back(item.get_string());
    }
    return out;
  }
  return Error::New(kCaller, "unknown format of a string list: ", RawText(v));
}

Result<std::vector<net::Network>> DecodeNetworkList(const json::value& v) {
  auto names = DecodeStringList(v);
  if (!names) return names.error();
  std::vector<net::Network> out;
  out.reserve(names->size());
  for (const auto& name : *names) {
    // Case is folded but spaces are not removed, so " udp" ends up as Unknown. The result has one
    // entry per name, in the same order.
    std::string n = Lower(name);
    if (n == "tcp") out.push_back(net::Network::TCP);
    else if (n == "udp") out.push_back(net::Network::UDP);
    else if (n == "unix") out.push_back(net::Network::UNIX);
    else out.push_back(net::Network::Unknown);
  }
  return out;
}

Result<std::chrono::nanoseconds> DecodeDuration(const json::value& v) {
  auto fail = [&] {
    // Quotes v rather than t, since t loses its sign and leading terms as parsing goes on.
    return Error::New(kCaller, "invalid duration: ", v.is_string() ? std::string(v.get_string()) : RawText(v));
  };
  if (!v.is_string()) return fail();
  std::string_view t = v.get_string();
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" are zero as well. Any other number needs a unit.
  if (t == "0") return std::chrono::nanoseconds(0);
  if (t.empty()) return fail();
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  while (!t.empty()) {
    size_t digits = 0, dots = 0;
    while (digits < t.size() && (std::isdigit(static_cast<unsigned char>(t[digits])) || t[digits] == '.')) {
      dots += t[digits] == '.';
      ++digits;
    }
    // Refuses a missing number, a second dot and a lone "."; "1." and ".5" pass.
    if (digits == 0 || dots > 1 || (digits == 1 && dots == 1)) return fail();
    // strtod needs a terminated string, and the copy also keeps it from reading past the digits
    // into the unit.
    double number = std::strtod(std::string(t.substr(0, digits)).c_str(), nullptr);
    t.remove_prefix(digits);
    const std::pair<std::string_view, double>* unit = nullptr;
    for (const auto& u : kUnits) {
      // The longest unit that the text starts with ("ms" before "m").
      if (t.starts_with(u.first) && (!unit || u.first.size() > unit->first.size())) unit = &u;
    }
    if (!unit) return fail();
    t.remove_prefix(unit->first.size());
    // "1h30m" adds 1 * 3600e9 and 30 * 60e9, which makes 5.4e12 nanoseconds.
    total += number * unit->second;
  }
  // Must come before the cast: the limit lies just under the int64_t maximum of about 9.22e18, so
  // neither the cast nor the negation can overflow. The cast cuts off fractions of a nanosecond.
  if (total > 9.2e18) return fail();
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return negative ? -ns : ns;
}

Result<std::vector<ServerEntry>> DecodeServerList(Decoder& d, const json::value& v, std::string_view field,
                                                  std::string_view what) {
  if (!v.is_array()) return d.Mismatch(v, Object::FieldText(field, "array"));
  std::vector<ServerEntry> out;
  for (const auto& e : v.get_array()) {
    auto o = Object::Of(d, e, what);
    if (!o) return o.error();
    ServerEntry s;
    // An entry without an address is accepted and leaves the optional empty.
    if (const json::value* address = o->Find("address")) {
      auto a = DecodeAddress(*address);
      if (!a) return a.error();
      s.address = std::move(*a);
    }
    KH_TRY(o->Get("port", s.port));
    // When "users" is absent, s.users stays a JSON null, which differs from an empty array.
    if (const json::value* users = o->Find("users")) {
      if (!users->is_array()) return d.Mismatch(*users, Object::FieldText("users", "array"));
      s.users = *users;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kh::conf
