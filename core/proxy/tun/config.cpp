/*
 * Turns the JSON settings of a "tun" inbound into a Config, and a Config into its binary form. The
 * loader makes a TunRecord through the registered factory, Decode fills its private Config, and
 * Build returns a completed copy. Defaults wait until Build, so that a value left out can be told
 * from one that was given. Marshal works on a Config alone and does not depend on the record.
 */
#include "core/proxy/tun/config.h"

#include <memory>

#include "core/infra/conf/common.h"
#include "core/infra/conf/registry.h"

namespace kh::tun {

namespace {

// Writes seven bits per byte, lowest first, with the top bit set while more follow. 1500 is 11 *
// 128 + 92, so it becomes dc 0b. The cast drops the bits above the low eight, so no mask is
// needed.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void PutString(std::string& out, int field, const std::string& s) {
  // The low three bits of the key are the wire type, 2 for length-delimited data: field 1 gives
  // 0a, field 6 gives 32.
  PutVarint(out, static_cast<uint64_t>(field) << 3 | 2);
  PutVarint(out, s.size());
  out += s;
}
void PutUint(std::string& out, int field, uint64_t v) {
  if (v == 0) return;
  PutVarint(out, static_cast<uint64_t>(field) << 3);
  PutVarint(out, v);
}

// The JSON object "settings" of a "tun" inbound.
class TunRecord final : public conf::Record, public conf::WithoutListener {
 public:
  // Names are looked up in lower case although documents write "userLevel" or "MTU". The first
  // value of a wrong type ends decoding with its error.
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override {
    auto obj = conf::Object::Of(d, v, "tun settings");
    if (!obj) return obj.error();
    KH_TRY(obj->Get("name", c_.Name));
    KH_TRY(obj->Get("mtu", c_.MTU));
    KH_TRY(obj->Get("userlevel", c_.UserLevel));
    KH_TRY(obj->Get("autooutboundsinterface", c_.AutoOutboundsInterface));
    for (auto [key, out] : {std::pair{"gateway", &c_.Gateway}, std::pair{"dns", &c_.DNS},
                            std::pair{"autosystemroutingtable", &c_.AutoSystemRoutingTable}}) {
      // A missing key leaves its list empty and is no error.
      if (const auto* item = obj->Find(key)) {
        auto list = conf::DecodeStringList(*item);
        if (!list) return list.error();
        *out = std::move(*list);
      }
    }
    return {};
  }

  Result<core::TypedMessage> Build() const override {
    auto c = std::make_shared<Config>(c_);
    // Routes through the device imply egress detection, but only when the setting is absent: an
    // explicit name, even an empty one, is kept.
    if (!c->AutoSystemRoutingTable.empty() && !c->AutoOutboundsInterface) c->AutoOutboundsInterface = "auto";
    if (c->Name.empty()) c->Name = "vela0";
    if (c->MTU == 0) c->MTU = 1500;
    return core::TypedMessage(std::move(c));
  }

 private:
  // Empty until decoded: Build applies the defaults.
  Config c_ = [] {
    Config c;
    c.Name.clear();
    c.MTU = 0;
    return c;
  }();
};

}  // namespace

// Fields go out in ascending number. Each list element gets a key of its own, and empty elements
// are written too, so the number of entries survives.
std::string Marshal(const Config& c) {
  std::string out;
  if (!c.Name.empty()) PutString(out, 1, c.Name);
  PutUint(out, 2, c.MTU);
  for (const auto& s : c.Gateway) PutString(out, 3, s);
  for (const auto& s : c.DNS) PutString(out, 4, s);
  PutUint(out, 5, c.UserLevel);
  for (const auto& s : c.AutoSystemRoutingTable) PutString(out, 6, s);
  if (c.AutoOutboundsInterface && !c.AutoOutboundsInterface->empty()) PutString(out, 7, *c.AutoOutboundsInterface);
  return out;
}

Result<void> RegisterTunRecord() {
  return conf::InboundConfigs().Register("tun", [] { return std::make_unique<TunRecord>(); });
}

}  // namespace kh::tun
