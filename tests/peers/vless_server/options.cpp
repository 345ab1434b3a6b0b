// Configuration of keelhaven_test_server from JSON and from the command line.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "core/proxy/vless/base64url.h"
#include "tests/peers/vless_server/server.h"
#include "tests/peers/vless_server/wire.h"

namespace kh::peers::vless_server {

namespace json = boost::json;

namespace {

// Quotes the refused value in the message. The private key and seed checks build their own errors
// instead, so that key text does not end up in the output.
Error Bad(std::string_view what, std::string_view value) {
  return Error::New(kCaller, "invalid ", what, ": \"", value, "\"");
}

// The match is exact and case-sensitive: "TLS" is refused.
Result<Security> ParseSecurity(std::string_view s) {
  if (s == "none") return Security::None;
  if (s == "tls") return Security::Tls;
  if (s == "reality") return Security::Reality;
  return Bad("security", s);
}

Result<vless::ID> ParseUser(std::string_view s) {
  auto id = vless::ParseID(s);
  if (!id) return Error::New(kCaller, "invalid user ID").Base(id.error());
  return *id;
}

// Up to 16 hexadecimal digits (an even number), into 8 bytes with zeros after them.
Result<std::array<uint8_t, 8>> ParseShortId(std::string_view s) {
  // Starting from zeros gives a short ID its padding: "ab12" becomes the bytes ab and 12 followed
  // by six zero bytes.
  std::array<uint8_t, 8> out{};
  if (s.size() > 16 || s.size() % 2 != 0) return Bad("short ID", s);
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    for (char c : s.substr(i, 2)) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return Bad("short ID", s);
      // Two digits make one byte, high digit first: for "a7", v is 10 after the first digit and 10
      // * 16 + 7 = 167 after the second.
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i / 2] = static_cast<uint8_t>(v);
  }
  return out;
}

Result<std::array<uint8_t, 32>> ParsePrivateKey(std::string_view s) {
  auto b = vless::DecodeBase64RawURL(s);
  // The length check also protects the copy below: the array holds exactly 32 bytes and starts
  // uninitialised, so a longer key would overrun it and a shorter one would leave part of it
  // unset.
  if (!b || b->size() != 32) return Error::New(kCaller, "invalid private key (unpadded URL-safe Base64 of 32 bytes)");
  std::array<uint8_t, 32> out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

Result<void> ParseDest(std::string_view s, RealityServerOptions& r) {
  // The last colon separates host and port, so a bracketed IPv6 host keeps its inner colons. The
  // brackets come off below, because the resolver and address parser take the bare form.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Bad("dest (host:port)", s);
  auto port = net::PortFromString(s.substr(colon + 1));
  // Port 0 cannot be connected to, so it is refused here, while the listening port may be 0.
  if (!port || *port == 0) return Bad("dest (host:port)", s);
  std::string_view host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Tested after the brackets are removed, so both ":443" and "[]:443" fail. Nothing is stored in
  // r until every check has passed.
  if (host.empty()) return Bad("dest (host:port)", s);
  r.dest_host = std::string(host);
  r.dest_port = *port;
  return {};
}

Result<std::string> String(const json::value& v, std::string_view key) {
  if (!v.is_string()) return Error::New(kCaller, "\"", key, "\" must be a string");
  return std::string(v.get_string());
}

// One element that is not a string fails the whole list; key serves only to name the setting in
// the message.
Result<std::vector<std::string>> Strings(const json::value& v, std::string_view key) {
  std::vector<std::string> out;
  if (!v.is_array()) return Error::New(kCaller, "\"", key, "\" must be an array of strings");
  for (const auto& e : v.get_array()) {
    auto s = String(e, key);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

Result<int64_t> Integer(const json::value& v, std::string_view key) {
  if (!v.is_int64() && !v.is_uint64()) return Error::New(kCaller, "\"", key, "\" must be a whole number");
  // Boost.JSON's parser stores a whole number as uint64 only when it is too large for int64, so
  // the cast yields a negative value: 9223372036854775808 becomes the lowest int64. A caller
  // therefore has to refuse negative numbers, as the range checks in Apply do.
  return v.is_int64() ? v.get_int64() : static_cast<int64_t>(v.get_uint64());
}

// Stops at the first error and may leave out partly filled, so a caller has to discard it then. A
// key that matches no branch is ignored. Users and short IDs are appended to what out holds, while
// the ALPN list and the server names replace it.
Result<void> Apply(const json::object& o, ServerOptions& out) {
  for (const auto& [key, v] : o) {
    if (key == "listen") {
      auto s = String(v, key);
      if (!s) return s.error();
      out.listen = *s;
    } else if (key == "port") {
      auto n = Integer(v, key);
      // Port 0 leaves the choice to the system; Server::port() then gives the real number.
      if (!n || *n < 0 || *n > 65535) return Error::New(kCaller, "\"port\" must be 0 to 65535");
      out.port = static_cast<uint16_t>(*n);
    } else if (key == "threads") {
      auto n = Integer(v, key);
      // 0 stands for one thread per usable CPU, which Server::Start works out.
      if (!n || *n < 0 || *n > 1024) return Error::New(kCaller, "\"threads\" must be 0 to 1024");
      out.threads = static_cast<int>(*n);
    } else if (key == "requestTimeout") {
      auto n = Integer(v, key);
      // Zero is refused as well, because a deadline of 0 ms would expire at once and close
      // connections before their request could arrive.
      if (!n || *n <= 0) return Error::New(kCaller, "\"requestTimeout\" must be a positive number of milliseconds");
      out.request_timeout_ms = *n;
    } else if (key == "helloLog") {
      auto s = String(v, key);
      if (!s) return s.error();
      out.hello_log = *s;
    } else if (key == "verbose") {
      if (!v.is_bool()) return Error::New(kCaller, "\"verbose\" must be true or false");
      out.verbose = v.get_bool();
    } else if (key == "users") {
      auto list = Strings(v, key);
      if (!list) return list.error();
      for (const auto& u : *list) {
        auto id = ParseUser(u);
        if (!id) return id.error();
        out.users.push_back(*id);
      }
    } else if (key == "security") {
      auto s = String(v, key);
      if (!s) return s.error();
      auto sec = ParseSecurity(*s);
      if (!sec) return sec.error();
      out.security = *sec;
    } else if (key == "transport") {
      if (!v.is_object()) return Error::New(kCaller, "\"transport\" must be an object");
      for (const auto& [k, e] : v.get_object()) {
        // The value is converted before the key is looked at, so inside "transport" even an
        // unrecognised key must hold a string.
        auto s = String(e, k);
        if (!s) return s.error();
        if (k == "type") {
          if (*s == "raw") out.transport.type = Transport::Raw;
          else if (*s == "ws") out.transport.type = Transport::WebSocket;
          else if (*s == "httpupgrade") out.transport.type = Transport::HttpUpgrade;
          else return Bad("transport", *s);
        } else if (k == "path") {
          out.transport.path = *s;
        }
      }
    } else if (key == "tls") {
      if (!v.is_object()) return Error::New(kCaller, "\"tls\" must be an object");
      for (const auto& [k, e] : v.get_object()) {
        if (k == "cert" || k == "key") {
          auto s = String(e, k);
          if (!s) return s.error();
          (k == "cert" ? out.tls.cert_file : out.tls.key_file) = *s;
        } else if (k == "alpn") {
          auto l = Strings(e, k);
          if (!l) return l.error();
          out.tls.alpn = std::move(*l);
        }
      }
    } else if (key == "reality") {
      if (!v.is_object()) return Error::New(kCaller, "\"reality\" must be an object");
      for (const auto& [k, e] : v.get_object()) {
        if (k == "privateKey") {
          auto s = String(e, k);
          if (!s) return s.error();
          auto pk = ParsePrivateKey(*s);
          if (!pk) return pk.error();
          out.reality.private_key = *pk;
        } else if (k == "shortIds") {
          auto l = Strings(e, k);
          if (!l) return l.error();
          for (const auto& s : *l) {
            auto id = ParseShortId(s);
            if (!id) return id.error();
            out.reality.short_ids.push_back(*id);
          }
        } else if (k == "serverNames") {
          auto l = Strings(e, k);
          if (!l) return l.error();
          out.reality.server_names = std::move(*l);
        } else if (k == "dest" || k == "target") {
          // Both spellings set the same two fields, so if a configuration has both, the one
          // visited later wins.
          auto s = String(e, k);
          if (!s) return s.error();
          KH_TRY(ParseDest(*s, out.reality));
        } else if (k == "mldsa65Seed") {
          auto t = String(e, k);
          if (!t) return t.error();
          auto seed = vless::DecodeBase64RawURL(*t);
          if (!seed || seed->size() != 32)
            return Error::New(kCaller, "invalid ML-DSA-65 seed (unpadded URL-safe Base64 of 32 bytes)");
          out.reality.mldsa65_seed = std::move(*seed);
        } else if (k == "maxTimeDiff") {
          auto n = Integer(e, k);
          if (!n || *n < 0) return Error::New(kCaller, "\"maxTimeDiff\" must be a whole number of milliseconds");
          out.reality.max_time_diff_ms = *n;
        }
      }
    }
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(kCaller, "cannot read ", path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Passing ec makes the parser report a syntax error there instead of throwing. Settings that the
// text leaves out keep the defaults of ServerOptions. Whether the settings suffice together, such
// as at least one user being present, is checked later by Server::Start.
Result<ServerOptions> ParseOptionsJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error::New(kCaller, "invalid JSON: ", ec.message());
  if (!v.is_object()) return Error::New(kCaller, "the configuration must be a JSON object");
  ServerOptions out;
  KH_TRY(Apply(v.get_object(), out));
  return out;
}

std::string Usage() {
  return "usage: keelhaven_test_server [--config FILE] [--listen ADDR] [--port N] [--user ID]...\n"
         "         [--threads N] [--verbose] [--security none|tls|reality]\n"
         "         [--cert FILE --key FILE] [--alpn PROTO]...\n"
         "         [--private-key BASE64URL --short-id HEX... --server-name NAME... --dest HOST:PORT]\n"
         "Keys are best given in the configuration file (mode 0600) rather than on the command line.\n";
}

// Goes over the arguments twice: first for configuration files alone, then for everything else.
// "--port 9000 --config f" thus listens on 9000 whatever f says. List options differ: --user,
// --alpn, --short-id and --server-name add to the entries from the file instead of replacing them.
Result<ServerOptions> ParseArgs(int argc, char** argv) {
  ServerOptions out;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // The configuration file first, so that the other options override it.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    // The loop stops one short of the end, so a final --config without a value is passed over here
    // and reported by the second pass.
    if (args[i] != "--config") continue;
    auto text = ReadFile(std::string(args[i + 1]));
    if (!text) return text.error();
    auto o = ParseOptionsJson(*text);
    if (!o) return o.error();
    // Replaces the whole structure, so of several --config files only the last one counts; they
    // are not merged.
    out = std::move(*o);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--verbose") {
      out.verbose = true;
      continue;
    }
    // A new option that takes a value needs an entry here as well as a branch below. The table is
    // searched before the value is fetched, so an unknown option in last place is reported as
    // unknown rather than as lacking a value.
    static constexpr std::string_view kWithValue[] = {"--config", "--listen", "--port", "--threads", "--user",
                                                       "--security", "--cert", "--key", "--alpn", "--private-key",
                                                       "--short-id", "--server-name", "--dest"};
    if (std::find(std::begin(kWithValue), std::end(kWithValue), a) == std::end(kWithValue))
      return Error::New(kCaller, "unknown option ", a);
    if (i + 1 >= args.size()) return Error::New(kCaller, "missing value after ", a);
    // Advancing i consumes the value, so it is not examined as an option itself, even when it
    // starts with dashes.
    std::string_view v = args[++i];
    // The file was loaded in the first pass; this empty branch only lets its name be skipped.
    if (a == "--config") {
    } else if (a == "--listen") {
      out.listen = std::string(v);
    } else if (a == "--port" || a == "--threads") {
      int n = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars stops at the first character that does not fit, so r.ptr has to reach the end
      // of the text: "80x" yields 80 but is refused because of the "x".
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0 || n > 65535) return Bad(a, v);
      (a == "--port" ? (void)(out.port = static_cast<uint16_t>(n)) : (void)(out.threads = n));
    } else if (a == "--user") {
      auto id = ParseUser(v);
      if (!id) return id.error();
      out.users.push_back(*id);
    } else if (a == "--security") {
      auto s = ParseSecurity(v);
      if (!s) return s.error();
      out.security = *s;
    } else if (a == "--cert") {
      out.tls.cert_file = std::string(v);
    } else if (a == "--key") {
      out.tls.key_file = std::string(v);
    } else if (a == "--alpn") {
      out.tls.alpn.emplace_back(v);
    } else if (a == "--private-key") {
      auto pk = ParsePrivateKey(v);
      if (!pk) return pk.error();
      out.reality.private_key = *pk;
    } else if (a == "--short-id") {
      auto id = ParseShortId(v);
      if (!id) return id.error();
      out.reality.short_ids.push_back(*id);
    } else if (a == "--server-name") {
      out.reality.server_names.emplace_back(v);
    } else if (a == "--dest") {
      KH_TRY(ParseDest(v, out.reality));
    }
  }
  return out;
}

}  // namespace kh::peers::vless_server
