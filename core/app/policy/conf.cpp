/*
 * Decodes the JSON policy section into a Config and wraps the built result as a typed message.
 * PolicyJson::Decode fills the levels and the system part in place, and PolicyRecord::Build later
 * moves the finished Config into shared ownership. The first error ends decoding, and what was
 * stored before it stays in config.
 */
#include "core/app/policy/conf.h"

#include <charconv>

namespace kh::app::policy {

using conf::Decoder;
using conf::Object;
namespace json = conf::json;

namespace {

Result<LevelConfig> DecodeLevel(Decoder& d, const json::value& v) {
  LevelConfig c;
  auto o = Object::Of(d, v, "policy level object");
  if (!o) return o.error();
  KH_TRY(o->Get("handshake", c.Handshake));
  KH_TRY(o->Get("connidle", c.ConnectionIdle));
  KH_TRY(o->Get("uplinkonly", c.UplinkOnly));
  KH_TRY(o->Get("downlinkonly", c.DownlinkOnly));
  KH_TRY(o->Get("statsuseruplink", c.StatsUserUplink));
  KH_TRY(o->Get("statsuserdownlink", c.StatsUserDownlink));
  KH_TRY(o->Get("statsuseronline", c.StatsUserOnline));
  KH_TRY(o->Get("buffersize", c.BufferSizeKiB));
  return c;
}

}  // namespace

Result<void> PolicyJson::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "policy object");
  if (!o) return o.error();
  if (const json::value* levels = o->Find("levels")) {
    if (!levels->is_object()) return d.Mismatch(*levels, Object::FieldText("levels", "object"));
    for (const auto& kv : levels->get_object()) {
      std::string_view key = kv.key();
      uint32_t level = 0;
      auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), level);
      // The whole key must be a number that fits uint32: "7" passes, while an empty key, "-1",
      // "7a" and "4294967296" are refused.
      if (key.empty() || ec != std::errc() || p != key.data() + key.size())
        return d.MismatchAt(kv.value(), fmt::format("json: cannot unmarshal number {} into user level of type uint32", key));
      // A null level is skipped and makes no entry in the map.
      if (kv.value().is_null()) continue;
      auto c = DecodeLevel(d, kv.value());
      if (!c) return c.error();
      // Two spellings of one number, such as "1" and "01", meet in the same entry, and the later
      // one wins.
      config.Level[level] = std::move(*c);
    }
  }
  if (const json::value* sys = o->Find("system")) {
    auto so = Object::Of(d, *sys, "system policy object");
    if (!so) return so.error();
    SystemConfig s;
    KH_TRY(so->Get("statsinbounduplink", s.StatsInboundUplink));
    KH_TRY(so->Get("statsinbounddownlink", s.StatsInboundDownlink));
    KH_TRY(so->Get("statsoutbounduplink", s.StatsOutboundUplink));
    KH_TRY(so->Get("statsoutbounddownlink", s.StatsOutboundDownlink));
    // Stored only once the four fields have decoded.
    config.System = s;
  }
  return {};
}

Result<core::TypedMessage> PolicyRecord::Build() const {
  auto built = json_.Build();
  if (!built) return built.error();
  return core::TypedMessage(std::make_shared<Config>(std::move(*built)));
}

}  // namespace kh::app::policy
