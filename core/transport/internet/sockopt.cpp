/*
 * Turns a JSON "sockopt" object into a SocketConfig and puts the options of such a config on a
 * socket. BuildSocketConfig reads keys through small typed getters and stops at the first value of
 * the wrong type or range. ApplyOutboundSocketOptions then works from the finished config, where
 * zero or empty generally means that the kernel's setting is left alone. Custom options are
 * carried as text and parsed during application, so a bad number there shows up when a socket is
 * prepared, not when the configuration is read.
 */
#include "core/transport/internet/sockopt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/json.hpp>

#include <charconv>
#include <limits>

#include "core/common/log/log.h"
#include "core/common/strings.h"

namespace kh::transport::internet {

namespace json = boost::json;

namespace {
constexpr std::string_view kComponent = "transport/internet";

// The value of `key` (any case; the last match wins, like a JSON decoder that overwrites).
const json::value* Find(const json::object& o, std::string_view key) {
  const json::value* found = nullptr;
  for (const auto& kv : o)
    if (EqualFold(kv.key(), key)) found = &kv.value();
  return found;
}

Error TypeError(std::string_view key, std::string_view want) {
  return Error::New(kComponent, "sockopt: \"", key, "\" must be ", want);
}

// An absent key and an explicit null both give `def`. A number written with a fraction or exponent
// passes if it is whole: 1e3 is read as 1000, while 1.5 is refused.
Result<int64_t> GetInt(const json::object& o, std::string_view key, int64_t def) {
  const json::value* v = Find(o, key);
  if (!v || v->is_null()) return def;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->as_uint64());
  if (v->is_double() && v->as_double() == static_cast<double>(static_cast<int64_t>(v->as_double())))
    return static_cast<int64_t>(v->as_double());
  return TypeError(key, "an integer");
}

Result<int32_t> GetInt32(const json::object& o, std::string_view key) {
  auto r = GetInt(o, key, 0);
  if (!r) return r.error();
  // Checked while still 64 bits wide: 2147483648 is an error here instead of wrapping to a
  // negative number in the cast below.
  if (*r < std::numeric_limits<int32_t>::min() || *r > std::numeric_limits<int32_t>::max())
    return TypeError(key, "a 32-bit integer");
  return static_cast<int32_t>(*r);
}

Result<bool> GetBool(const json::object& o, std::string_view key, bool def) {
  const json::value* v = Find(o, key);
  if (!v || v->is_null()) return def;
  if (!v->is_bool()) return TypeError(key, "a boolean");
  return v->as_bool();
}

// Absent, null and empty all come back as an empty string, so callers cannot tell them apart.
Result<std::string> GetString(const json::object& o, std::string_view key) {
  const json::value* v = Find(o, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return TypeError(key, "a string");
  return std::string(v->as_string());
}

Result<void> SetOpt(int fd, int level, int opt, const void* val, socklen_t len) {
  // errno is read directly after the failed call, before another library call can overwrite it.
  if (::setsockopt(fd, level, opt, val, len) != 0) return Error(std::error_code(errno, std::system_category()));
  return {};
}

// Passing the address of the parameter is fine because setsockopt copies the value before it
// returns.
Result<void> SetInt(int fd, int level, int opt, int v) { return SetOpt(fd, level, opt, &v, sizeof v); }

}  // namespace

Result<DomainStrategy> ParseDomainStrategy(std::string_view text) {
  // The lookup uses the lowercased name, while the error below quotes the text as it was written.
  if (auto s = net::DomainStrategyByName(AsciiLower(text))) return *s;
  return Error::New(kComponent, "unsupported domain strategy: ", text);
}

Result<AddressPortStrategy> ParseAddressPortStrategy(std::string_view text) {
  static constexpr std::pair<std::string_view, AddressPortStrategy> kNames[] = {
      {"none", AddressPortStrategy::None},
      {"", AddressPortStrategy::None},
      {"srvportonly", AddressPortStrategy::SrvPortOnly},
      {"srvaddressonly", AddressPortStrategy::SrvAddressOnly},
      {"srvportandaddress", AddressPortStrategy::SrvPortAndAddress},
      {"txtportonly", AddressPortStrategy::TxtPortOnly},
      {"txtaddressonly", AddressPortStrategy::TxtAddressOnly},
      {"txtportandaddress", AddressPortStrategy::TxtPortAndAddress},
  };
  std::string l = AsciiLower(text);
  for (const auto& [name, s] : kNames)
    if (l == name) return s;
  return Error::New(kComponent, "unsupported address and port strategy: ", text);
}

// A null value gives the default config. On failure the partly filled config is dropped and the
// caller gets the error alone.
Result<SocketConfig> BuildSocketConfig(const json::value& v) {
  SocketConfig c;
  if (v.is_null()) return c;
  if (!v.is_object()) return Error::New(kComponent, "sockopt must be an object");
  const json::object& o = v.as_object();

// Stores the value in `dst`, or returns the getter's error from the enclosing function. The
// do/while makes it a single statement, and the #undef at the end keeps it local to this function.
#define KH_GET(dst, expr)            \
  do {                               \
    auto r_ = (expr);                \
    if (!r_) return r_.error();      \
    dst = *r_;                       \
  } while (0)

  KH_GET(c.Mark, GetInt32(o, "mark"));
  // Three states are kept in Tfo: 0 leaves the socket alone, a negative value turns Fast Open off,
  // a positive one turns it on. So true becomes 256 and false becomes -1, while the number 0 means
  // the same as no key.
  if (const json::value* tfo = Find(o, "tcpFastOpen"); tfo && !tfo->is_null()) {
    if (tfo->is_bool()) {
      c.Tfo = tfo->as_bool() ? 256 : -1;
    } else if (tfo->is_int64() || tfo->is_uint64()) {
      // Large unsigned values are capped before the signed conversion, which could otherwise turn
      // them negative and switch the option off. 3000000000 ends up as 2147483647.
      int64_t n = tfo->is_int64() ? tfo->as_int64()
                                  : static_cast<int64_t>(std::min<uint64_t>(tfo->as_uint64(), INT32_MAX));
      c.Tfo = static_cast<int32_t>(std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(), INT32_MAX));
    } else {
      return Error::New(kComponent, "tcpFastOpen: only boolean and integer value is acceptable");
    }
  }
  std::string tproxy;
  KH_GET(tproxy, GetString(o, "tproxy"));
  tproxy = AsciiLower(tproxy);
  // Unlike the strategy names, an unknown text is no error here: it selects Off.
  c.Tproxy = tproxy == "tproxy" ? TProxyMode::TProxy : tproxy == "redirect" ? TProxyMode::Redirect : TProxyMode::Off;
  KH_GET(c.AcceptProxyProtocol, GetBool(o, "acceptProxyProtocol", false));
  std::string ds;
  KH_GET(ds, GetString(o, "domainStrategy"));
  KH_GET(c.DomainStrategy, ParseDomainStrategy(ds));
  KH_GET(c.DialerProxy, GetString(o, "dialerProxy"));
  KH_GET(c.TcpKeepAliveInterval, GetInt32(o, "tcpKeepAliveInterval"));
  KH_GET(c.TcpKeepAliveIdle, GetInt32(o, "tcpKeepAliveIdle"));
  KH_GET(c.TcpCongestion, GetString(o, "tcpCongestion"));
  KH_GET(c.TcpWindowClamp, GetInt32(o, "tcpWindowClamp"));
  KH_GET(c.TcpMaxSeg, GetInt32(o, "tcpMaxSeg"));
  KH_GET(c.Penetrate, GetBool(o, "penetrate", false));
  KH_GET(c.TcpUserTimeout, GetInt32(o, "tcpUserTimeout"));
  KH_GET(c.V6Only, GetBool(o, "v6only", false));
  KH_GET(c.Interface, GetString(o, "interface"));
  KH_GET(c.TcpMptcp, GetBool(o, "tcpMptcp", false));
  if (const json::value* cs = Find(o, "customSockopt"); cs && !cs->is_null()) {
    if (!cs->is_array()) return TypeError("customSockopt", "an array");
    // The fields are stored as written. Whether Opt, Level and Value are numbers, and whether Type
    // is known, is checked by ApplyOutboundSocketOptions.
    for (const auto& item : cs->as_array()) {
      if (!item.is_object()) return TypeError("customSockopt", "an array of objects");
      const auto& io = item.as_object();
      internet::CustomSockopt x;
      KH_GET(x.System, GetString(io, "system"));
      KH_GET(x.Network, GetString(io, "network"));
      KH_GET(x.Level, GetString(io, "level"));
      KH_GET(x.Opt, GetString(io, "opt"));
      KH_GET(x.Value, GetString(io, "value"));
      KH_GET(x.Type, GetString(io, "type"));
      c.CustomSockopt.push_back(std::move(x));
    }
  }
  std::string aps;
  KH_GET(aps, GetString(o, "addressPortStrategy"));
  KH_GET(c.AddressPortStrategy, ParseAddressPortStrategy(aps));
  if (const json::value* he = Find(o, "happyEyeballs"); he && !he->is_null()) {
    if (!he->is_object()) return TypeError("happyEyeballs", "an object");
    const auto& ho = he->as_object();
    // A signed 64-bit holder for the next three values, so that negative and too large numbers can
    // be refused before the conversion to unsigned. A delay of -1 would otherwise become an
    // enormous one.
    int64_t n = 0;
    KH_GET(c.HappyEyeballs.PrioritizeIpv6, GetBool(ho, "prioritizeIPv6", false));
    KH_GET(n, GetInt(ho, "tryDelayMs", 0));
    if (n < 0) return TypeError("tryDelayMs", "a non-negative integer");
    c.HappyEyeballs.TryDelayMs = static_cast<uint64_t>(n);
    // The defaults 1 and 4 repeat those of HappyEyeballsConfig and have to change together with
    // them, or an empty object would differ from an absent one. An explicit 0 is accepted and
    // stored.
    KH_GET(n, GetInt(ho, "interleave", 1));
    if (n < 0 || n > UINT32_MAX) return TypeError("interleave", "a non-negative 32-bit integer");
    c.HappyEyeballs.Interleave = static_cast<uint32_t>(n);
    KH_GET(n, GetInt(ho, "maxConcurrentTry", 4));
    if (n < 0 || n > UINT32_MAX) return TypeError("maxConcurrentTry", "a non-negative 32-bit integer");
    c.HappyEyeballs.MaxConcurrentTry = static_cast<uint32_t>(n);
  }
  if (const json::value* tx = Find(o, "trustedXForwardedFor"); tx && !tx->is_null()) {
    if (!tx->is_array()) return TypeError("trustedXForwardedFor", "an array of strings");
    for (const auto& s : tx->as_array()) {
      // One element of another type, null included, fails the whole config.
      if (!s.is_string()) return TypeError("trustedXForwardedFor", "an array of strings");
      c.TrustedXForwardedFor.emplace_back(s.as_string());
    }
  }
#undef KH_GET
  return c;
}

ApplyOutcome ApplyOutboundSocketOptions(std::string_view network, std::string_view address, int fd,
                                        const SocketConfig& c) {
  ApplyOutcome out;
  // Keeps the first error. If both the mark and the binding fail, `error` describes the mark, so a
  // caller learns of the lost binding from interface_failed.
  auto fail = [&](Error e) {
    if (!out.error) out.error = std::move(e);
  };
  if (c.Mark != 0) {
    if (auto r = SetInt(fd, SOL_SOCKET, SO_MARK, c.Mark); !r)
      fail(Error::New(kComponent, "failed to set SO_MARK").Base(r.error()));
  }
  if (!c.Interface.empty()) {
    // The length is passed explicitly and does not count a terminating zero.
    if (auto r = SetOpt(fd, SOL_SOCKET, SO_BINDTODEVICE, c.Interface.data(), static_cast<socklen_t>(c.Interface.size())); !r) {
      fail(Error::New(kComponent, "failed to set Interface").Base(r.error()));
      out.interface_failed = true;
    }
  }
  // The binding has been tried by now even after a failed mark; the remaining options are not
  // tried on a socket that has failed either step.
  if (out.error) return out;

  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    // Translates the config's states into the option's: 0 becomes -1 (do not touch), a negative
    // value becomes 0 (off), and a positive one stays. TCP_FASTOPEN_CONNECT is a switch, so 256
    // and 5 both set 1.
    int tfo = c.Tfo == 0 ? -1 : c.Tfo < 0 ? 0 : c.Tfo;
    if (tfo != -1) {
      if (auto r = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, tfo == 0 ? 0 : 1); !r) {
        fail(Error::New(kComponent, "failed to set TCP_FASTOPEN_CONNECT", tfo).Base(r.error()));
        return out;
      }
    }
    if (!c.TcpCongestion.empty()) {
      if (auto r = SetOpt(fd, IPPROTO_TCP, TCP_CONGESTION, c.TcpCongestion.data(), static_cast<socklen_t>(c.TcpCongestion.size())); !r) {
        fail(Error::New(kComponent, "failed to set TCP_CONGESTION").Base(r.error()));
        return out;
      }
    }
    struct IntOpt {
      int32_t value;
      int opt;
      const char* text;
    } opts[] = {
        {c.TcpWindowClamp, TCP_WINDOW_CLAMP, "failed to set TCP_WINDOW_CLAMP"},
        {c.TcpUserTimeout, TCP_USER_TIMEOUT, "failed to set TCP_USER_TIMEOUT"},
        {c.TcpMaxSeg, TCP_MAXSEG, "failed to set TCP_MAXSEG"},
    };
    for (const auto& o : opts) {
      // Zero and negative values count as unset. The first option the kernel refuses ends the
      // function, so later table entries, custom options and IP_TRANSPARENT are then not applied.
      if (o.value <= 0) continue;
      if (auto r = SetInt(fd, IPPROTO_TCP, o.opt, o.value); !r) {
        fail(Error::New(kComponent, o.text).Base(r.error()));
        return out;
      }
    }
  }

  for (const auto& cs : c.CustomSockopt) {
    // An entry for another system is skipped with a debug message before its other fields are
    // looked at, so mistakes in it cause no failure here.
    if (!cs.System.empty() && !EqualFold(cs.System, "linux")) {
      log::LogError(Severity::Debug, Error::New(kComponent, "CustomSockopt system not match: ", "want ", cs.System, " got ", "linux"));
      continue;
    }
    // A prefix match: "tcp" covers "tcp", "tcp4" and "tcp6", an empty Network covers all networks,
    // and "tcp4" does not cover plain "tcp".
    if (!network.starts_with(cs.Network)) continue;
    if (cs.Opt.empty()) {
      fail(Error::New(kComponent, "No opt!"));
      return out;
    }
    // Without a Level the option is set at IPPROTO_TCP, whatever the network is.
    int opt = 0, level = IPPROTO_TCP;
    auto parse = [](const std::string& s, int& v) {
      // The whole text must be a decimal number. "0x10" is refused because parsing stops at the x,
      // before the end of the string.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      return ec == std::errc() && p == s.data() + s.size();
    };
    if (!parse(cs.Opt, opt)) {
      fail(Error::New(kComponent, "invalid CustomSockopt opt: ", cs.Opt));
      return out;
    }
    if (!cs.Level.empty() && !parse(cs.Level, level)) {
      fail(Error::New(kComponent, "invalid CustomSockopt level: ", cs.Level));
      return out;
    }
    // Type is compared exactly, so "Int" ends in the unknown type error below.
    if (cs.Type == "int") {
      int v = 0;
      if (!parse(cs.Value, v)) {
        fail(Error::New(kComponent, "failed to set CustomSockoptInt ", opt, " ", cs.Value, ": not an integer"));
        return out;
      }
      if (auto r = SetInt(fd, level, opt, v); !r) {
        fail(Error::New(kComponent, "failed to set CustomSockoptInt ", opt, " ", v).Base(r.error()));
        return out;
      }
    } else if (cs.Type == "str") {
      if (auto r = SetOpt(fd, level, opt, cs.Value.data(), static_cast<socklen_t>(cs.Value.size())); !r) {
        fail(Error::New(kComponent, "failed to set CustomSockoptString ", opt, " ", cs.Value).Base(r.error()));
        return out;
      }
    } else {
      fail(Error::New(kComponent, "unknown CustomSockopt type:", cs.Type));
      return out;
    }
  }

  // Both TProxy and Redirect set this. It comes last, and a failing custom option has already
  // returned above.
  if (c.Tproxy != TProxyMode::Off) {
    if (auto r = SetInt(fd, SOL_IP, IP_TRANSPARENT, 1); !r)
      fail(Error::New(kComponent, "failed to set IP_TRANSPARENT").Base(r.error()));
  }
  (void)address;
  return out;
}

}  // namespace kh::transport::internet
