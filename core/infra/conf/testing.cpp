/*
 * Implements records that keep what they decoded and hand it back from Build, so a test can
 * compare it with its document. The scoped helpers put these records into the shared registries
 * and take them out again when destroyed.
 */
#include "core/infra/conf/testing.h"

namespace kh::conf::testing {

Result<void> TestRecord::Decode(Decoder& d, const json::value& v) {
  if (v.is_array()) {  // sections such as "fakeDns" may be lists
    json_ = RawText(v);
    return {};
  }
  auto o = Object::Of(d, v, "test settings");
  if (!o) return o.error();
  bool decode_fail = false;
  KH_TRY(o->Get("decodefail", decode_fail));
  if (decode_fail) return Error::New("test", "decode failed");
  KH_TRY(o->Get("buildfail", build_fail_));
  KH_TRY(o->Get("followredirect", follow_redirect_));
  int64_t n = 0;
  // The value is dropped; reading it only makes a wrongly typed "n" fail the decoding.
  KH_TRY(o->Get("n", n));
  json_ = RawText(v);
  return {};
}

Result<core::TypedMessage> TestRecord::Build() const {
  if (build_fail_) return Error::New("test", "build failed");
  auto s = std::make_shared<TestSettings>();
  s->name = name_;
  s->json = json_;
  return core::TypedMessage(s);
}

Result<void> TestStreamRecord::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "stream settings");
  if (!o) return o.error();
  KH_TRY(o->Get("security", security_));
  if (const json::value* sockopt = o->Find("sockopt")) {
    auto so = Object::Of(d, *sockopt, "sockopt");
    if (!so) return so.error();
    KH_TRY(so->Get("dialerproxy", dialer_proxy_));
  }
  return {};
}

Result<core::TypedMessage> TestStreamRecord::Build() const {
  // Holds the tag from SetDialerProxy if that was called after Decode, otherwise the decoded one.
  auto s = std::make_shared<TestStreamSettings>();
  s->security = security_;
  s->dialer_proxy = dialer_proxy_;
  return core::TypedMessage(s);
}

ScopedRecords::ScopedRecords(ConfigRegistry& registry, std::vector<std::string> names, bool without_listener)
    : registry_(registry), names_(std::move(names)) {
  // Unregistering comes first because Register refuses a kind that is already taken. Aliases share
  // one kind, so with "tunnel" and "dokodemo-door" both listed, the later name replaces the
  // earlier and both create records carrying it.
  for (const auto& n : names_) {
    registry_.Unregister(n);
    if (without_listener) (void)registry_.Register(n, [n] { return std::make_unique<TestRecordWithoutListener>(n); });
    else (void)registry_.Register(n, [n] { return std::make_unique<TestRecord>(n); });
  }
}

ScopedRecords::~ScopedRecords() {
  // Leaves the kinds unregistered; a record that was there before the constructor ran is not put
  // back.
  for (const auto& n : names_) registry_.Unregister(n);
}

ScopedStreamSettings::ScopedStreamSettings() {
  UnregisterStreamSettings();
  (void)RegisterStreamSettings([] { return std::make_unique<TestStreamRecord>(); });
}

}  // namespace kh::conf::testing
