/*
 * Turns the JSON settings of a password-protected outbound into ServerEntry values and then judges
 * them. Decoding and judging are separate passes: the first fails on values of the wrong shape,
 * the second on a wrong number of servers or a missing address, port or password. A caller passes
 * the decoded list on to the check and keeps the single entry it returns.
 */
#include "core/proxy/relay/settings.h"

#include "core/common/log/log.h"
#include "core/infra/conf/common.h"
#include "core/infra/conf/registry.h"

namespace kh::relay {

namespace {

Result<ServerEntry> DecodeEntry(conf::Decoder& d, const conf::json::value& v) {
  auto o = conf::Object::Of(d, v, "server object");
  if (!o) return o.error();
  ServerEntry s;
  // A missing address is no error at this point: it stays nullopt, and CheckServerEntries refuses
  // it later under the protocol's name.
  if (const conf::json::value* address = o->Find("address")) {
    auto a = conf::DecodeAddress(*address);
    if (!a) return a.error();
    s.address = std::move(*a);
  }
  KH_TRY(o->Get("port", s.port));
  KH_TRY(o->Get("password", s.password));
  KH_TRY(o->Get("email", s.email));
  KH_TRY(o->Get("level", s.level));
  KH_TRY(o->Get("flow", s.flow));
  KH_TRY(o->Get("method", s.method));
  return s;
}

}  // namespace

Result<std::vector<ServerEntry>> DecodeServerEntries(conf::Decoder& d, const conf::json::value& v) {
  auto o = conf::Object::Of(d, v, "outbound settings");
  if (!o) return o.error();
  std::vector<ServerEntry> out;
  // The flat form wins: a "servers" key beside "address" is not read. The settings object itself
  // is decoded as the one entry.
  if (o->Find("address")) {
    auto s = DecodeEntry(d, v);
    if (!s) return s.error();
    out.push_back(std::move(*s));
    return out;
  }
  if (const conf::json::value* servers = o->Find("servers")) {
    if (!servers->is_array()) return d.Mismatch(*servers, conf::Object::FieldText("servers", "array"));
    for (const auto& e : servers->get_array()) {
      auto s = DecodeEntry(d, e);
      if (!s) return s.error();
      out.push_back(std::move(*s));
    }
  }
  // Without either form the list is empty, which the check refuses as a count other than one.
  return out;
}

Result<ServerEntry> CheckServerEntries(const std::vector<ServerEntry>& entries, std::string_view protocol,
                                       std::string_view feature, std::string_view replacement) {
  log::LogError(Severity::Warning, Error::New(conf::kCaller, "The feature ", feature,
                                              " is deprecated, not recommended for using and might be removed. "
                                              "Please migrate to ",
                                              replacement, " as soon as possible.")
                                       .AtWarning());
  // This test must stay ahead of front(), which is undefined on an empty vector.
  if (entries.size() != 1) {
    return Error::New(conf::kCaller, protocol,
                      " settings: \"servers\" should have one and only one member. Multiple endpoints in "
                      "\"servers\" should use multiple ",
                      protocol, " outbounds and routing balancer instead");
  }
  const ServerEntry& s = entries.front();
  if (!s.address) return Error::New(conf::kCaller, protocol, " server address is not set.");
  if (s.port == 0) return Error::New(conf::kCaller, "Invalid ", protocol, " port.");
  if (s.password.empty()) return Error::New(conf::kCaller, protocol, " password is not specified.");
  return s;
}

}  // namespace kh::relay
