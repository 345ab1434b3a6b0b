// A real SubscriptionProvider for tests that must not reach any network: every measurement
// fails at once, country lookups go to a closed loopback port, no periodic refresh runs.
#pragma once

#include <chrono>

#include "client/providers/subscription_provider.h"

namespace kh::client::test {

class FailingLatencyMeter : public LatencyMeter {
 public:
  void pingServer(const QString&, std::function<void(int)> done) override { done(-1); }
};

inline SubscriptionProviderOptions offlineSubscriptionOptions() {
  SubscriptionProviderOptions o;
  o.autoUpdatePeriod = std::chrono::milliseconds(0);
  o.geolocationService = QUrl(QStringLiteral("http://127.0.0.1:9"));
  o.countryLookupTimeout = std::chrono::milliseconds(200);
  return o;
}

}  // namespace kh::client::test
