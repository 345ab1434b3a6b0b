/*
 * Checks how the onboarding state is read from an in-memory preference store. Each case fills a
 * store, calls initialize() and compares what the getters then return: proper values, values of
 * the wrong kind and a step too large for an int.
 */
#include "client/services/onboarding_service.h"

#include <QSignalSpy>
#include <QtTest>

#include "client/models/preference_keys.h"
#include "client/testing/test_registry.h"

namespace kh::client {

class OnboardingServiceTest : public QObject {
  Q_OBJECT

 private slots:
  void readsStoredState() {
    InMemoryPreferenceStore store(QJsonObject{
        {prefkeys::kOnboardingCompleted, true},
        {prefkeys::kOnboardingSkipped, false},
        {prefkeys::kLastOnboardingVersion, "2.1.0"},
        {prefkeys::kCurrentOnboardingStep, 3},
    });
    OnboardingService onboarding(store);
    // Attached before initialize(), so a count of 1 shows that the four values are announced
    // together.
    QSignalSpy changed(&onboarding, &OnboardingService::changed);
    onboarding.initialize();
    QCOMPARE(changed.count(), 1);
    QVERIFY(onboarding.completed());
    QVERIFY(!onboarding.skipped());
    QCOMPARE(onboarding.lastOnboardingVersion(), QStringLiteral("2.1.0"));
    QCOMPARE(onboarding.currentStep(), 3);
    // Reading must leave the store untouched.
    QCOMPARE(store.writeCount(), 0);
  }

  // Values of another kind are read errors: ignored, the state reads as never stored.
  void wrongKindsReadAsAbsent() {
    // Nothing is converted: the text "true" and the number 1 are not booleans, and 1.5 is not
    // rounded to a step.
    InMemoryPreferenceStore store(QJsonObject{
        {prefkeys::kOnboardingCompleted, "true"},
        {prefkeys::kOnboardingSkipped, 1},
        {prefkeys::kLastOnboardingVersion, 2},
        {prefkeys::kCurrentOnboardingStep, 1.5},
    });
    OnboardingService onboarding(store);
    QSignalSpy changed(&onboarding, &OnboardingService::changed);
    onboarding.initialize();
    QCOMPARE(changed.count(), 1);
    QVERIFY(!onboarding.completed());
    QVERIFY(!onboarding.skipped());
    QCOMPARE(onboarding.lastOnboardingVersion(), QString());
    QCOMPARE(onboarding.currentStep(), std::nullopt);
    QCOMPARE(onboarding.currentStepOrNone(), -1);
  }

  void stepOutsideIntRangeIsNone() {
    // 1e12 fits a qint64 but not an int, so the two getters must differ.
    InMemoryPreferenceStore store(QJsonObject{{prefkeys::kCurrentOnboardingStep, 1e12}});
    OnboardingService onboarding(store);
    onboarding.initialize();
    QCOMPARE(onboarding.currentStep(), qint64(1e12));
    QCOMPARE(onboarding.currentStepOrNone(), -1);
  }
};

KH_CLIENT_TEST(OnboardingServiceTest);

}  // namespace kh::client

#include "onboarding_service_test.moc"
