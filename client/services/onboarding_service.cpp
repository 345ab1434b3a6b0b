/*
 * Loads the stored onboarding values into optionals; before initialize() or for absent keys they
 * stay empty.
 */
#include "client/services/onboarding_service.h"

#include <limits>

#include "client/models/preference_keys.h"

namespace kh::client {

OnboardingService::OnboardingService(const PreferenceStore& store, QObject* parent)
    : QObject(parent), store_(store) {}

void OnboardingService::initialize() {
  completed_ = store_.getBool(QString::fromLatin1(prefkeys::kOnboardingCompleted));
  skipped_ = store_.getBool(QString::fromLatin1(prefkeys::kOnboardingSkipped));
  last_version_ = store_.getString(QString::fromLatin1(prefkeys::kLastOnboardingVersion));
  current_step_ = store_.getInt(QString::fromLatin1(prefkeys::kCurrentOnboardingStep));
  emit changed();
}

int OnboardingService::currentStepOrNone() const {
  // The range is checked before the cast, so a stored step of 1e12, too large for an int, gives -1
  // as an absent one does.
  if (!current_step_ || *current_step_ < 0 || *current_step_ > std::numeric_limits<int>::max())
    return -1;
  return static_cast<int>(*current_step_);
}

}  // namespace kh::client
