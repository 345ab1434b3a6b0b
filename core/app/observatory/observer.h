// The observatories: background probes of the outbounds whose tags begin with one of the subject
// selectors, each probe an HTTP request through that very outbound (probe.h).
//
// Observer ("observatory") probes each outbound once per cycle and keeps the last result per
// outbound, in the order outbounds were first probed. BurstObserver ("burstObservatory") samples
// each outbound `sampling` times per period at random moments and reports statistics over the
// samples of the last two periods. Both start probing only with a selector, stop at Close, and
// hand out snapshots: a reader never sees a record half updated.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/observatory/config.h"
#include "core/common/session/context.h"
#include "core/common/task/task.h"
#include "core/core/features/observatory.h"
#include "core/core/features/outbound.h"
#include "core/core/features/routing.h"

namespace kh::app::observatory {

using core::observatory::HealthPingMeasurementResult;
using core::observatory::ObservationResult;
using core::observatory::OutboundStatus;

// What both observers need of the core: where probes run, what they dial through, and which
// outbounds exist.
struct Environment {
  Context ctx;
  Executor executor;
  std::shared_ptr<core::routing::Dispatcher> dispatcher;
  std::shared_ptr<core::outbound::Manager> outbounds;
};

// The tags that `selectors` select from the handler manager. Error: "outbound.Manager is not a
// HandlerSelector".
Result<std::vector<std::string>> SelectOutbounds(const std::shared_ptr<core::outbound::Manager>& ohm,
                                                 const std::vector<std::string>& selectors);

class Observer final : public core::observatory::Observatory, public std::enable_shared_from_this<Observer> {
 public:
  explicit Observer(Config config) : config_(std::move(config)) {}
  ~Observer() override;
  void SetEnvironment(Environment env);

  Result<void> Start() override;
  Result<void> Close() override;
  Result<ObservationResult> GetObservation(const Context& ctx) override;

  // Records the outcome of one probe (success: `delay`; failure: `error`), at `now`.
  void Record(const std::string& tag, std::optional<std::chrono::milliseconds> delay, const std::string& error,
              std::chrono::system_clock::time_point now);

 private:
  Task<void> Loop();
  Task<void> ProbeOne(std::string tag);
  // Waits `d` or until Close; false once closed.
  Task<bool> Wait(std::chrono::nanoseconds d);

  const Config config_;
  Environment env_;
  std::mutex mu_;
  std::vector<OutboundStatus> status_;
  std::atomic<bool> stopped_{false};
  Context::CancelFunc cancel_;
  Context run_ctx_;
};

// The samples of one outbound: a ring of `size` slots of (time, round trip).
class HealthPingRTTS {
 public:
  static constexpr int64_t kUntested = INT64_MAX - 1;
  static constexpr int64_t kFailed = INT64_MAX;

  HealthPingRTTS(size_t size, std::chrono::nanoseconds validity);
  void Put(std::chrono::system_clock::time_point at, int64_t rtt_ns);
  // Statistics over the slots that are tested and younger than the validity period.
  HealthPingMeasurementResult Stats(std::chrono::system_clock::time_point now) const;

 private:
  struct Slot {
    std::chrono::system_clock::time_point at;
    int64_t rtt = kUntested;
  };
  std::vector<Slot> slots_;
  size_t next_ = 0;
  std::chrono::nanoseconds validity_;
};

class BurstObserver final : public core::observatory::Observatory, public std::enable_shared_from_this<BurstObserver> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit BurstObserver(BurstConfig config, Clock clock = nullptr);
  ~BurstObserver() override;
  void SetEnvironment(Environment env);

  Result<void> Start() override;
  Result<void> Close() override;
  Result<ObservationResult> GetObservation(const Context& ctx) override;

  // One sample of each tag at once. Completes when all have been measured.
  Task<void> Check(std::vector<std::string> tags);
  // Stores one sample (a round trip above 0, or HealthPingRTTS::kFailed).
  void PutResult(const std::string& tag, int64_t rtt_ns);
  // Drops the results of tags not in `keep`.
  void KeepOnly(const std::vector<std::string>& keep);
  std::chrono::nanoseconds Period() const;

 private:
  Task<void> Schedule();
  Task<void> Cycle(std::vector<std::string> tags, Context ctx);
  Task<void> Sample(std::string tag, Context ctx);

  const BurstConfig config_;
  Clock clock_;
  Environment env_;
  std::mutex mu_;
  std::map<std::string, HealthPingRTTS> results_;
  std::atomic<bool> stopped_{false};
  Context::CancelFunc cancel_;
  Context run_ctx_;
};

// Registers both sections and both features.
Result<void> RegisterObservatory();

}  // namespace kh::app::observatory
