#include "core/proxy/trojan/config.h"

#include "core/common/log/log.h"
#include "core/infra/conf/common.h"

namespace kh::trojan {

namespace {

using conf::Decoder;
using conf::Object;
namespace json = conf::json;

Result<OutboundRecord::Server> DecodeServer(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "Trojan server object");
  if (!o) return o.error();
  OutboundRecord::Server s;
  if (const json::value* address = o->Find("address")) {
    auto a = conf::DecodeAddress(*address);
    if (!a) return a.error();
    s.address = std::move(*a);
  }
  KH_TRY(o->Get("port", s.port));
  KH_TRY(o->Get("password", s.password));
  KH_TRY(o->Get("email", s.email));
  KH_TRY(o->Get("level", s.level));
  KH_TRY(o->Get("flow", s.flow));
  return s;
}

}  // namespace

Result<void> OutboundRecord::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "Trojan outbound settings");
  if (!o) return o.error();
  servers_.clear();
  if (o->Find("address")) {
    auto s = DecodeServer(d, v);
    if (!s) return s.error();
    servers_.push_back(std::move(*s));
    return {};
  }
  if (const json::value* servers = o->Find("servers")) {
    if (!servers->is_array()) return d.Mismatch(*servers, Object::FieldText("servers", "array"));
    for (const auto& e : servers->get_array()) {
      auto s = DecodeServer(d, e);
      if (!s) return s.error();
      servers_.push_back(std::move(*s));
    }
  }
  return {};
}

Result<core::TypedMessage> OutboundRecord::Build() const {
  log::LogError(Severity::Warning,
                Error::New(conf::kCaller, "The feature Trojan (with no Flow, etc.) is deprecated, not recommended for "
                                          "using and might be removed. Please migrate to VLESS with Flow & Seed as "
                                          "soon as possible.")
                    .AtWarning());
  if (servers_.size() != 1) {
    return Error::New(conf::kCaller,
                      "Trojan settings: \"servers\" should have one and only one member. Multiple endpoints in "
                      "\"servers\" should use multiple Trojan outbounds and routing balancer instead");
  }
  const Server& s = servers_.front();
  if (!s.address) return Error::New(conf::kCaller, "Trojan server address is not set.");
  if (s.port == 0) return Error::New(conf::kCaller, "Invalid Trojan port.");
  if (s.password.empty()) return Error::New(conf::kCaller, "Trojan password is not specified.");
  if (!s.flow.empty()) return RemovedError(conf::kCaller, "Flow for Trojan");
  auto config = std::make_shared<ClientConfig>();
  config->Address = *s.address;
  config->Port = s.port;
  config->Level = s.level;
  config->Email = s.email;
  config->Password = s.password;
  return core::TypedMessage(std::move(config));
}

Result<void> RegisterTrojanConfig() {
  return conf::OutboundConfigs().Register("trojan", [] { return std::make_unique<OutboundRecord>(); });
}

}  // namespace kh::trojan
