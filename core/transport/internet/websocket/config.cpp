/*
 * Turns the "wsSettings" JSON into a Config and builds the strings an upgrade request needs:
 * target, Host value, header names and the URL shown in errors. ParseWsSettings reads the fields,
 * folds a "host" header into Host, and last splits the path, so that Path and Ed come from the
 * same text. The request helpers keep no state, and HandshakeUrl goes through RequestPath so that
 * an error shows the same target the request used.
 */
#include "core/transport/internet/websocket/config.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

#include "core/common/log/log.h"
#include "core/infra/conf/json.h"

namespace kh::websocket {

namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Query escaping of an HTML form: unreserved characters stay, a space becomes "+", every other
// byte is percent-encoded.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high half of the byte comes first: "/" is 0x2F and becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Parses the path as a URI reference and rebuilds its query without "ed": "/chat?b=2&ed=2048&a=1"
// gives ed 2048 and the path "/chat?a=1&b=2". A path that does not parse, has no query or has no
// "ed" value is returned untouched, its parameters in their original order.
EarlyDataPath SplitEarlyDataPath(std::string_view path) {
  EarlyDataPath out{std::string(path), 0};
  auto parsed = boost::urls::parse_uri_reference(path);
  if (!parsed || !parsed->has_query()) return out;
  std::vector<std::pair<std::string, std::string>> rest;
  std::string ed;
  bool have_ed = false;
  for (auto p : parsed->params()) {
    std::string key(p.key), value(p.has_value ? std::string(p.value) : std::string());
    if (key == "ed") {
      // The first "ed" decides, even when it is empty: "ed=&ed=5" leaves the path unchanged with
      // ed 0. Later ones are skipped.
      if (!have_ed) ed = value;
      have_ed = true;
      continue;
    }
    rest.emplace_back(std::move(key), std::move(value));
  }
  if (ed.empty()) return out;
  uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(ed.data(), ed.data() + ed.size(), n);
  // The whole value must be a number that fits 32 bits. "12x" stops early and 4294967296
  // overflows, so both give 0, yet the parameter is still removed from the path.
  out.ed = (ec == std::errc() && ptr == ed.data() + ed.size()) ? n : 0;
  // The remaining parameters, sorted by name (values of one name keep their order).
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : rest) {
    if (!query.empty()) query.push_back('&');
    query += QueryEscape(k);
    // A parameter written without a value gains a "=" here: "?a&ed=5" becomes "?a=".
    query.push_back('=');
    query += QueryEscape(v);
  }
  boost::urls::url u(*parsed);
  // Removing the query also drops the "?", so "/chat?ed=2048" becomes "/chat".
  if (query.empty()) u.remove_query();
  else u.set_encoded_query(query);
  out.path = std::string(u.buffer());
  return out;
}

std::string RequestPath(std::string_view path) {
  if (path.empty()) return "/";
  if (path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

std::string RequestHost(std::string_view configured, std::string_view tls_server_name, const net::Destination& dest) {
  if (!configured.empty()) return std::string(configured);
  if (!tls_server_name.empty()) return std::string(tls_server_name);
  return dest.address.String();
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); }))
    return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    // The letter after a hyphen starts a new word and is upper-cased on the next turn.
    upper = c == '-';
  }
  return out;
}

std::string HandshakeUrl(bool tls, const net::Destination& dest, std::string_view path) {
  std::string url = tls ? "wss://" : "ws://";
  url += dest.address.String();
  // With TLS, port 8443 and path "x", the address is followed by ":8443/x"; with port 443 by "/x".
  if (dest.port != (tls ? 443 : 80)) url += ":" + std::to_string(dest.port);
  url += RequestPath(path);
  return url;
}

Result<Config> ParseWsSettings(const boost::json::value& v) {
  Config c;
  if (v.is_null()) return c;
  conf::Decoder d;
  auto o = conf::Object::Of(d, v, "wsSettings");
  if (!o) return o.error();
  KH_TRY(o->Get("host", c.Host));
  std::string path;
  KH_TRY(o->Get("path", path));
  KH_TRY(o->Get("acceptproxyprotocol", c.AcceptProxyProtocol));
  KH_TRY(o->Get("heartbeatperiod", c.HeartbeatPeriod));
  if (const boost::json::value* h = o->Find("headers"); h && !h->is_null()) {
    if (!h->is_object()) return Error::New(conf::kCaller, "wsSettings: \"headers\" must be an object");
    for (const auto& [name, value] : h->as_object()) {
      auto text = conf::DecodeString(d, value, "headers");
      if (!text) return text.error();
      c.Header[std::string(name)] = std::move(*text);
    }
  }
  // The map tells spellings apart, so "HOST" and "Host" can both be present. Each is removed, and
  // the first non-empty value in map order fills an unset Host. erase returns the next iterator,
  // which keeps the loop valid.
  for (auto it = c.Header.begin(); it != c.Header.end();) {
    if (conf::Lower(it->first) != "host") {
      ++it;
      continue;
    }
    log::LogError(Severity::Warning,
                  Error::New(conf::kCaller, "The feature \"host\" in \"headers\" is deprecated, not recommended for using and "
                             "might be removed. Please migrate to independent \"host\" as soon as possible.")
                      .AtWarning());
    if (c.Host.empty()) c.Host = it->second;
    it = c.Header.erase(it);
  }
  auto split = SplitEarlyDataPath(path);
  c.Path = std::move(split.path);
  c.Ed = split.ed;
  return c;
}

}  // namespace kh::websocket
