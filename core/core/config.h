// The internal configuration an instance is built from, and the configuration formats that
// produce it.
//
// A typed settings record (`TypedMessage`) is an immutable settings value together with the name
// of its type; the object-creator registry (core/core/registry.h) turns it into a live object.
// Loaders (the "json" one reads the configuration document) build a `Config` of them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::core {

// Base of every settings record. TypeName() is the key of its creator in the registry.
class TypedSettings {
 public:
  virtual ~TypedSettings() = default;
  virtual std::string_view TypeName() const = 0;
};
using TypedMessage = std::shared_ptr<const TypedSettings>;

// The settings as `T` when they are of that type, else null: settings travel as TypedMessage and
// are read back only through this check, never by an unchecked cast.
template <typename T>
std::shared_ptr<const T> SettingsAs(const TypedMessage& m) {
  return std::dynamic_pointer_cast<const T>(m);
}

// Gives a settings record its type name:
//   struct Settings : TypedSettings { KH_SETTINGS_TYPE("app.dispatcher.Config"); ... };
#define KH_SETTINGS_TYPE(NAME)                                              \
  static constexpr std::string_view kTypeName = NAME;                       \
  std::string_view TypeName() const override { return kTypeName; }

struct InboundHandlerConfig final : TypedSettings {
  KH_SETTINGS_TYPE("core.InboundHandlerConfig");
  std::string Tag;
  TypedMessage ReceiverSettings;
  TypedMessage ProxySettings;
};

struct OutboundHandlerConfig final : TypedSettings {
  KH_SETTINGS_TYPE("core.OutboundHandlerConfig");
  std::string Tag;
  TypedMessage SenderSettings;
  TypedMessage ProxySettings;
  int64_t Expire = 0;
  std::string Comment;
};

struct Config {
  std::vector<std::shared_ptr<const InboundHandlerConfig>> Inbound;
  std::vector<std::shared_ptr<const OutboundHandlerConfig>> Outbound;
  // One settings record per application feature, in the order the features are added.
  std::vector<TypedMessage> App;
  // Records the instance does not read.
  std::vector<TypedMessage> Extension;
};

// Reads a whole document of one format into a Config.
using ConfigLoader = std::function<Result<Config>(std::string_view input)>;

struct ConfigFormat {
  std::string Name;                    // "JSON"
  std::vector<std::string> Extension;  // {"json"}
  ConfigLoader Loader;
};

}  // namespace kh::core
