/*
 * Decodes the two observatory sections into settings objects that already hold their defaults.
 * Fields are looked up by lower-case key and stored one by one, so an error part way leaves the
 * earlier ones changed. Build returns the same shared object that Decode fills, so decoding has to
 * come first. Zero durations and empty values fall back to defaults instead of being errors.
 */
#include "core/app/observatory/config.h"

#include "core/common/log/log.h"
#include "core/common/session/context.h"
#include "core/infra/conf/common.h"

namespace kh::app::observatory {

namespace {

constexpr std::string_view kCaller = "infra/conf";

// An absent key gives an empty list, while one bad item fails the whole list.
Result<std::vector<std::string>> Selectors(conf::Decoder& d, const conf::Object& o) {
  const conf::json::value* v = o.Find("subjectselector");
  if (!v) return std::vector<std::string>{};
  if (!v->is_array()) return d.Mismatch(*v, conf::Object::FieldText("subjectSelector", "[]string"));
  std::vector<std::string> out;
  for (const auto& item : v->get_array()) {
    auto s = conf::DecodeString(d, item, "[]string");
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

// An empty optional means the key is absent, which callers can tell apart from a written "0s" and
// from an error.
Result<std::optional<std::chrono::nanoseconds>> Duration(const conf::Object& o, std::string_view key) {
  const conf::json::value* v = o.Find(key);
  if (!v) return std::optional<std::chrono::nanoseconds>();
  auto d = conf::DecodeDuration(*v);
  if (!d) return d.error();
  return std::optional<std::chrono::nanoseconds>(*d);
}

// The end index is inclusive, hence the + 1: "  GET " has b = 2 and e = 4, so three characters are
// kept.
std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<void> ObservatoryRecord::Decode(conf::Decoder& d, const conf::json::value& v) {
  auto o = conf::Object::Of(d, v, "observatory object");
  if (!o) return o.error();
  auto selectors = Selectors(d, *o);
  if (!selectors) return selectors.error();
  config_->subject_selector = std::move(*selectors);
  KH_TRY(o->Get("probeurl", config_->probe_url));
  // An explicit "" would otherwise erase the default.
  if (config_->probe_url.empty()) config_->probe_url = std::string(kDefaultProbeURL);
  auto interval = Duration(*o, "probeinterval");
  if (!interval) return interval.error();
  // There is no lower limit here, unlike the burst section: "1s" is kept.
  if (*interval && (*interval)->count() > 0) config_->probe_interval = **interval;
  KH_TRY(o->Get("enableconcurrency", config_->enable_concurrency));
  return {};
}

Result<void> BurstObservatoryRecord::Decode(conf::Decoder& d, const conf::json::value& v) {
  auto o = conf::Object::Of(d, v, "burst observatory object");
  if (!o) return o.error();
  auto selectors = Selectors(d, *o);
  if (!selectors) return selectors.error();
  config_->subject_selector = std::move(*selectors);
  const conf::json::value* ping = o->Find("pingconfig");
  // The object itself is required but may be empty: {} keeps the defaults.
  if (!ping || !ping->is_object()) return Error::New(kCaller, "BurstObservatory requires a valid pingConfig");
  auto p = conf::Object::Of(d, *ping, "pingConfig object");
  if (!p) return p.error();
  HealthPingConfig& c = config_->ping_config;
  KH_TRY(p->Get("destination", c.destination));
  if (c.destination.empty()) c.destination = std::string(kDefaultBurstDestination);
  KH_TRY(p->Get("connectivity", c.connectivity));
  auto interval = Duration(*p, "interval");
  if (!interval) return interval.error();
  if (*interval && (*interval)->count() > 0) c.interval = **interval;
  // Checked after the default is settled: "5s" is raised to 10s with a warning, while "0s" keeps
  // one minute without one.
  if (c.interval < std::chrono::seconds(10)) {
    log::LogWarning(Context(), "app/observatory", "health check interval is too small, 10s is applied");
    c.interval = std::chrono::seconds(10);
  }
  int64_t sampling = 0;
  KH_TRY(p->Get("sampling", sampling));
  // Limited to 65536 before narrowing, so a large 64-bit value cannot wrap: 100000 gives 65536,
  // and -1 or 0 gives 10.
  c.sampling_count = sampling > 0 ? static_cast<int32_t>(std::min<int64_t>(sampling, 1 << 16)) : 10;
  auto timeout = Duration(*p, "timeout");
  if (!timeout) return timeout.error();
  if (*timeout && (*timeout)->count() > 0) c.timeout = **timeout;
  std::string method;
  KH_TRY(p->Get("httpmethod", method));
  method = Trim(std::move(method));
  c.http_method = method.empty() ? "HEAD" : method;
  return {};
}

}  // namespace kh::app::observatory
