/*
 * Turns the JSON settings of a SOCKS inbound into an InboundConfig in two steps. Decode copies the
 * values and refuses those of the wrong JSON type; Build then judges what they mean together and
 * returns the typed message. The registered factory makes a new record on each call, so no
 * settings carry over between inbounds.
 */
#include "core/proxy/socks/inbound_config.h"

#include <memory>

#include "core/common/strings.h"
#include "core/infra/conf/common.h"
#include "core/infra/conf/registry.h"

namespace kh::socks {

namespace {

constexpr std::string_view kComponent = "proxy/socks";

// The JSON object "settings" of a "socks" inbound.
class SocksInboundRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override {
    auto obj = conf::Object::Of(d, v, "socks settings");
    if (!obj) return obj.error();
    KH_TRY(obj->Get("auth", auth_));
    KH_TRY(obj->Get("udp", c_.UDP));
    KH_TRY(obj->Get("userlevel", c_.UserLevel));
    if (const auto* ip = obj->Find("ip")) {
      auto a = conf::DecodeAddress(*ip);
      if (!a) return a.error();
      c_.Address = std::move(*a);
    }
    if (const auto* accounts = obj->Find("accounts")) {
      if (!accounts->is_array()) return d.Mismatch(*accounts, "[]conf.SocksAccount");
      for (const auto& item : accounts->get_array()) {
        auto a = conf::Object::Of(d, item, "conf.SocksAccount");
        if (!a) return a.error();
        Account acc;
        KH_TRY(a->Get("user", acc.User));
        KH_TRY(a->Get("pass", acc.Pass));
        // Accounts are appended, so decoding twice into one record would add up both lists.
        c_.Accounts.push_back(std::move(acc));
      }
    }
    return {};
  }

  Result<core::TypedMessage> Build() const override {
    // Build is const and works on a copy, so the record keeps its decoded values and the result
    // shares nothing with it.
    auto c = std::make_shared<InboundConfig>(c_);
    // The method matches in any letter case, while the error below quotes it as written.
    std::string auth = AsciiLower(auth_);
    if (auth.empty() || auth == "noauth") {
      c->Auth = AuthType::NoAuth;
    } else if (auth == "password") {
      c->Auth = AuthType::Password;
      if (c->Accounts.empty()) return Error::New(kComponent, "password authentication without accounts");
    } else {
      return Error::New(kComponent, "unknown socks auth method: ", auth_);
    }
    if (c->Address && c->Address->IsDomain())
      return Error::New(kComponent, "the announced UDP address must be an IP address: ", c->Address->String());
    return core::TypedMessage(std::move(c));
  }

 private:
  InboundConfig c_;
  std::string auth_;
};

}  // namespace

Result<void> RegisterSocksInboundRecord() {
  // One kind: the registry files the record under "mixed" as well.
  return conf::InboundConfigs().Register("socks", [] { return std::make_unique<SocksInboundRecord>(); });
}

}  // namespace kh::socks
