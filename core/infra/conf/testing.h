// Records for tests of the loader: stand-ins for the protocols, sections and stream settings
// whose modules register their own records.
#pragma once

#include <string>

#include "core/infra/conf/registry.h"

namespace kh::conf::testing {

// What a test record builds: its registry name and its JSON as read.
struct TestSettings final : core::TypedSettings {
  KH_SETTINGS_TYPE("test.Settings");
  std::string name;
  std::string json;
};

// Decodes any object or array; {"decodeFail": true} fails decoding with "decode failed", {"buildFail":
// true} fails Build with "build failed", and "n" must be a number (a type mismatch otherwise).
class TestRecord : public Record, public RedirectFollower {
 public:
  explicit TestRecord(std::string name) : name_(std::move(name)) {}
  Result<void> Decode(Decoder& d, const json::value& v) override;
  Result<core::TypedMessage> Build() const override;
  bool FollowRedirect() const override { return follow_redirect_; }

 private:
  std::string name_;
  std::string json_;
  bool build_fail_ = false;
  bool follow_redirect_ = false;
};

// Stream settings with "security" and "sockopt": {"dialerProxy"}.
struct TestStreamSettings final : core::TypedSettings {
  KH_SETTINGS_TYPE("test.StreamSettings");
  std::string security;
  std::string dialer_proxy;
};

class TestStreamRecord : public StreamSettingsRecord {
 public:
  Result<void> Decode(Decoder& d, const json::value& v) override;
  Result<core::TypedMessage> Build() const override;
  std::string SecurityName() const override { return security_; }
  std::string DialerProxy() const override { return dialer_proxy_; }
  void SetDialerProxy(std::string tag) override { dialer_proxy_ = std::move(tag); }

 private:
  std::string security_;
  std::string dialer_proxy_;
};

// A TestRecord for an inbound that listens on nothing.
class TestRecordWithoutListener final : public TestRecord, public WithoutListener {
 public:
  using TestRecord::TestRecord;
};

// Registers TestRecord (or, `without_listener`, TestRecordWithoutListener) for `names` of
// `registry` for the lifetime of the object.
class ScopedRecords {
 public:
  ScopedRecords(ConfigRegistry& registry, std::vector<std::string> names, bool without_listener = false);
  ~ScopedRecords();

 private:
  ConfigRegistry& registry_;
  std::vector<std::string> names_;
};

class ScopedStreamSettings {
 public:
  ScopedStreamSettings();
  ~ScopedStreamSettings() { UnregisterStreamSettings(); }
};

}  // namespace kh::conf::testing
