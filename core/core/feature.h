// Features: the long-lived services of a core instance (dispatcher, handler managers, router,
// DNS client, policies, observatory, logger, ...).
//
// Every object the instance creates from configuration derives from `Object`, so that a creator
// can return any kind of object and the caller can ask what it is. A feature's `Type()` is the
// identity of its kind (the interface it serves, such as the DNS client), not its concrete class;
// the instance looks features up by it.
#pragma once

#include <memory>
#include <string_view>

#include "core/common/errors/result.h"

namespace kh::core {

class Object {
 public:
  virtual ~Object() = default;
};
using ObjectPtr = std::shared_ptr<Object>;

struct FeatureTypeInfo {
  std::string_view name;
};
// Identity of a feature kind; compared by address.
using FeatureType = const FeatureTypeInfo*;

// Declares the static identity of a feature interface:
//   class Client : public Feature { public: KH_FEATURE_TYPE("dns.Client"); ... };
// The interface's implementations then report it from Type() without further code.
#define KH_FEATURE_TYPE(NAME)                                          \
  static ::kh::core::FeatureType StaticType() {                        \
    static constexpr ::kh::core::FeatureTypeInfo kInfo{NAME};          \
    return &kInfo;                                                      \
  }                                                                     \
  ::kh::core::FeatureType Type() const override { return StaticType(); }

class Feature : public virtual Object {
 public:
  virtual FeatureType Type() const = 0;
  // Starts the feature's work; called once by the instance's Start, in feature order.
  virtual Result<void> Start() = 0;
  // Stops it; called by the instance's Close, in the same order as Start.
  virtual Result<void> Close() = 0;
};
using FeaturePtr = std::shared_ptr<Feature>;

}  // namespace kh::core
