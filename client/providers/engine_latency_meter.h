// EngineLatencyMeter: the subscription manager's latency measurements through the engine's
// measurement workers. A failed measurement, or one the engine could not start, is reported as
// a negative latency.
#pragma once

#include <QObject>

#include "client/engine/engine.h"
#include "client/providers/subscription_provider.h"

namespace kh::client {

class EngineLatencyMeter : public QObject, public LatencyMeter {
 public:
  // `engine` must outlive the meter. Answers stop when the meter is destroyed.
  explicit EngineLatencyMeter(VpnEngine& engine, QObject* parent = nullptr)
      : QObject(parent), engine_(engine) {}

  void pingServer(const QString& config, std::function<void(int)> done) override {
    engine_.pingServer(config, this, [done = std::move(done)](Result<int> latency) {
      done(latency ? latency.value() : -1);
    });
  }

 private:
  VpnEngine& engine_;
};

}  // namespace kh::client
