/*
 * Turns the JSON settings of a SOCKS outbound into a ClientConfig in two steps. Decode fills the
 * record and picks the form: with an "address" key it reads the flat keys, otherwise the server
 * list. Build then checks the counts and makes the typed message. The flat form's user is decoded
 * during Decode, but user objects inside "servers" stay raw JSON until Build, so their errors
 * appear only there.
 */
#include "core/proxy/socks/outbound_config.h"

#include "core/infra/conf/common.h"

namespace kh::socks {

namespace {

using conf::Decoder;
using conf::Object;
namespace json = conf::json;

Result<OutboundUser> DecodeUser(Decoder& d, const Object& o) {
  OutboundUser u;
  KH_TRY(o.Get("user", u.Account.User));
  KH_TRY(o.Get("pass", u.Account.Pass));
  KH_TRY(o.Get("level", u.Level));
  KH_TRY(o.Get("email", u.Email));
  (void)d;
  return u;
}

}  // namespace

Result<void> OutboundRecord::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "SOCKS outbound settings");
  if (!o) return o.error();
  servers_.clear();
  user_.reset();
  // This branch returns on its own, so when both keys are given "servers" is not looked at.
  if (const json::value* address = o->Find("address")) {
    flat_ = true;
    auto a = conf::DecodeAddress(*address);
    if (!a) return a.error();
    address_ = std::move(*a);
    KH_TRY(o->Get("port", port_));
    auto u = DecodeUser(d, *o);
    if (!u) return u.error();
    // Without a user name, a given password, level or email is dropped and the config carries no
    // user.
    if (!u->Account.User.empty()) user_ = std::move(*u);
    return {};
  }
  if (const json::value* servers = o->Find("servers")) {
    auto list = conf::DecodeServerList(d, *servers, "servers", "SOCKS server object");
    if (!list) return list.error();
    servers_ = std::move(*list);
  }
  return {};
}

Result<core::TypedMessage> OutboundRecord::Build() const {
  auto config = std::make_shared<ClientConfig>();
  if (flat_) {
    config->Address = address_;
    config->Port = port_;
    config->User = user_;
    return core::TypedMessage(std::move(config));
  }
  // A missing "servers" key leaves the list empty, so settings of {} pass Decode and are refused
  // here.
  if (servers_.size() != 1) {
    return Error::New(conf::kCaller,
                      "SOCKS settings: \"servers\" should have one and only one member. Multiple endpoints in "
                      "\"servers\" should use multiple SOCKS outbounds and routing balancer instead");
  }
  const Server& s = servers_.front();
  // A "users" value that is not an array gives a null pointer and counts as no user.
  const json::array* users = s.users.if_array();
  if (users && users->size() > 1) {
    return Error::New(conf::kCaller,
                      "SOCKS servers: \"users\" should have one member at most. Multiple members in \"users\" "
                      "should use multiple SOCKS outbounds and routing balancer instead");
  }
  if (s.address) config->Address = *s.address;
  config->Port = s.port;
  if (users && !users->empty()) {
    Decoder d;
    auto o = Object::Of(d, users->front(), "SOCKS user object");
    if (!o) return Error::New(conf::kCaller, "failed to parse Socks user").Base(o.error()).AtError();
    auto u = DecodeUser(d, *o);
    if (!u) {
      return Error::New(conf::kCaller, "failed to parse Socks user")
          .Base(Error::New(conf::kCaller, "failed to parse socks account").Base(u.error()).AtError())
          .AtError();
    }
    // Unlike in the flat form, an object with an empty user name still sets User here.
    config->User = std::move(*u);
  }
  return core::TypedMessage(std::move(config));
}

Result<void> RegisterSocksOutboundConfig() {
  return conf::OutboundConfigs().Register("socks", [] { return std::make_unique<OutboundRecord>(); });
}

}  // namespace kh::socks
