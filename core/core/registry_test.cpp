/*
 * Checks both registries from registration to lookup, down to the exact error texts and
 * severities. The registries belong to the process and nothing here removes an entry, so a name,
 * extension or settings type registered by one test stays taken for the tests that follow. Within
 * a test the order matters too: the first registration must succeed before the duplicate and
 * lookup checks mean anything.
 */
#include "core/core/registry.h"

#include <gtest/gtest.h>

namespace kh::core {
namespace {

// The loader makes its input visible in the result: "bad" fails, and any other text gives an
// Extension of the same length, so "abc" yields 3 elements.
ConfigFormat Format(std::string name, std::vector<std::string> ext) {
  return ConfigFormat{std::move(name), std::move(ext), [](std::string_view in) -> Result<Config> {
                        if (in == "bad") return Error::New("test", "cannot read");
                        Config c;
                        c.Extension.resize(in.size());
                        return c;
                      }};
}

TEST(ConfigLoaders, RegisteredByLowerCasedNameAndExtensions) {
  ASSERT_TRUE(RegisterConfigLoader(Format("RegTestA", {"RTA", "rta2"})).ok());
  auto dup_name = RegisterConfigLoader(Format("regtesta", {"zz1"}));
  ASSERT_FALSE(dup_name.ok());
  EXPECT_EQ(dup_name.error().String(), "core: regtesta already registered.");
  // The free extension "new1" stands before the taken "Rta", so a loader stored piece by piece
  // would leave "new1" behind and make the next registration fail.
  auto dup_ext = RegisterConfigLoader(Format("RegTestB", {"new1", "Rta"}));
  ASSERT_FALSE(dup_ext.ok());
  EXPECT_EQ(dup_ext.error().String(), "core: Rta already registered to RegTestA");
  // Nothing of the refused format was kept.
  EXPECT_TRUE(RegisterConfigLoader(Format("RegTestB", {"new1"})).ok());

  auto loaded = LoadConfig("regtesta", "abc");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Extension.size(), 3u);
  EXPECT_EQ(LoadConfig("regtesta", "bad").error().String(), "test: cannot read");
  // Looked up exactly as passed: registered names are lower case.
  auto missing = LoadConfig("RegTestA", "abc");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().String(), "core: Unable to load config in RegTestA");
  EXPECT_EQ(missing.error().severity(), Severity::Warning);
}

TEST(ConfigLoaders, FormatsByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pb", "protobuf"}, {"PROTOBUF", "protobuf"}, {"yml", "yaml"}, {"YaMl", "yaml"},
      {"toml", "toml"}, {"json", "json"}, {"JSONC", "json"}, {"xml", ""}, {"", ""}};
  for (auto [ext, want] : cases) EXPECT_EQ(GetFormatByExtension(ext), want) << ext;
  EXPECT_EQ(GetFormat("config.json"), "json");
  EXPECT_EQ(GetFormat("a.b.YML"), "yaml");
  EXPECT_EQ(GetFormat("config"), "");
  // A trailing dot leaves an empty extension, which maps to "" like an unknown one.
  EXPECT_EQ(GetFormat("config."), "");
}

struct Unregistered final : TypedSettings {
  KH_SETTINGS_TYPE("test.registry.Unregistered");
};
struct Registered final : TypedSettings {
  KH_SETTINGS_TYPE("test.registry.Registered");
  int value = 0;
};
struct Thing final : Object {
  int value;
  explicit Thing(int v) : value(v) {}
};

TEST(ObjectCreators, KeyedBySettingsType) {
  ASSERT_TRUE((RegisterConfig<Registered>([](const Context&, const Registered& s) -> Result<ObjectPtr> {
                 // Doubling shows that the typed record reached the creator with its value: 21
                 // becomes 42.
                 return ObjectPtr(std::make_shared<Thing>(s.value * 2));
               })).ok());
  // The untyped form collides with the typed one above because both use Registered::kTypeName as
  // the key.
  auto dup = RegisterConfig(Registered::kTypeName, [](const Context&, const TypedSettings&) -> Result<ObjectPtr> { return ObjectPtr(); });
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().String(), "core: test.registry.Registered is already registered");
  EXPECT_EQ(dup.error().severity(), Severity::Error);

  Registered s;
  s.value = 21;
  auto made = CreateObjectWithContext(Context(), s);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<Thing>(*made)->value, 42);

  auto none = CreateObjectWithContext(Context(), Unregistered());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().String(), "core: test.registry.Unregistered is not registered");
  EXPECT_EQ(none.error().severity(), Severity::Error);
}

}  // namespace
}  // namespace kh::core
