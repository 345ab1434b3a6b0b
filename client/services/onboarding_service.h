// OnboardingService: the onboarding state that earlier versions stored. It is read at start and
// never written; no screen uses it yet.
#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include "client/models/preference_store.h"

namespace kh::client {

class OnboardingService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool completed READ completed NOTIFY changed)
  Q_PROPERTY(bool skipped READ skipped NOTIFY changed)
  Q_PROPERTY(QString lastOnboardingVersion READ lastOnboardingVersion NOTIFY changed)
  // -1 when no step is stored.
  Q_PROPERTY(int currentStep READ currentStepOrNone NOTIFY changed)

 public:
  explicit OnboardingService(const PreferenceStore& store, QObject* parent = nullptr);

  // Reads the four keys; a missing key or a value of another kind reads as absent.
  void initialize();

  bool completed() const { return completed_.value_or(false); }
  bool skipped() const { return skipped_.value_or(false); }
  QString lastOnboardingVersion() const { return last_version_.value_or(QString()); }
  std::optional<qint64> currentStep() const { return current_step_; }
  int currentStepOrNone() const;

 signals:
  void changed();

 private:
  const PreferenceStore& store_;
  std::optional<bool> completed_;
  std::optional<bool> skipped_;
  std::optional<QString> last_version_;
  std::optional<qint64> current_step_;
};

}  // namespace kh::client
