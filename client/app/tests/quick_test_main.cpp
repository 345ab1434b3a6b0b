// The QML tests' main: every tst_*.qml in this directory runs with `services` filled with real
// objects on an in-memory store (language, theme, texts, layout). The daemon and subscription
// sides are QML fakes that each test builds and hands to the page it tests.

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>
#include <QtQuickTest>

#include <chrono>

#include "client/app/app_services.h"
#include "client/app/app_setup.h"
#include "client/app/connect_panel.h"
#include "client/app/tests/fake_home_backend.h"
#include "client/app/form_factor.h"
#include "client/l10n/localizer.h"
#include "client/models/preference_store.h"
#include "client/models/stored_state.h"
#include "client/providers/locale_provider.h"
#include "client/providers/subscription_provider.h"
#include "client/providers/theme_provider.h"
#include "client/viewmodels/server_list_models.h"
#include "client/viewmodels/settings_state.h"

namespace kh::client {
namespace {

// Latencies answer from the event loop; every server stays unmeasured.
class PendingMeter : public LatencyMeter {
 public:
  void pingServer(const QString&, std::function<void(int)> done) override {
    QTimer::singleShot(0, [done = std::move(done)] { done(-1); });
  }
};

// A real SubscriptionProvider on an in-memory store that a test fills with the subscriptions it
// needs: `start` gives a fresh provider and fresh view models, known to QML as `fixture.models`.
SubscriptionProviderOptions noTimer() {
  SubscriptionProviderOptions options;
  options.autoUpdatePeriod = std::chrono::milliseconds(0);
  options.geolocationService = QUrl(QStringLiteral("http://127.0.0.1:9"));
  return options;
}

class ServerListFixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* models READ models NOTIFY modelsChanged)
  Q_PROPERTY(QObject* provider READ provider NOTIFY modelsChanged)

 public:
  ServerListFixture() { start({}, {}); }

  QObject* models() const { return models_.get(); }
  QObject* provider() const { return provider_.get(); }

  // `subscriptions`: Subscription objects as stored; `activeId` the active one's id.
  Q_INVOKABLE void start(const QVariantList& subscriptions, const QString& activeId) {
    // Screens made earlier may still hold the old models; they outlive their provider and then
    // show nothing.
    if (models_) retired_.push_back(std::move(models_));
    provider_.reset();
    store_ = std::make_unique<InMemoryPreferenceStore>();
    StoredSubscriptionState state;
    for (const QVariant& v : subscriptions) {
      if (auto s = Subscription::fromJson(QJsonValue::fromVariant(v))) state.subscriptions.append(*s);
    }
    if (!activeId.isEmpty()) state.activeId = activeId;
    (void)writeSubscriptionState(*store_, state);
    SubscriptionProviderOptions options;
    options.autoUpdatePeriod = std::chrono::milliseconds(0);
    options.fetchTimeout = std::chrono::milliseconds(2000);
    // No lookup leaves the machine: the country service is a closed loopback port.
    options.geolocationService = QUrl(QStringLiteral("http://127.0.0.1:9"));
    provider_ = std::make_unique<SubscriptionProvider>(*store_, http_, meter_, options);
    models_ = std::make_unique<ServerListViewModels>(
        *provider_, QStringLiteral("file:///usr/share/iso-flags-svg/country-4x3/"),
        std::chrono::milliseconds(700));
    emit modelsChanged();
  }

 signals:
  void modelsChanged();

 private:
  QNetworkAccessManager http_;
  PendingMeter meter_;
  std::unique_ptr<InMemoryPreferenceStore> store_;
  std::unique_ptr<SubscriptionProvider> provider_;
  std::unique_ptr<ServerListViewModels> models_;
  std::vector<std::unique_ptr<ServerListViewModels>> retired_;
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() { applyBrandFont(); }

  void qmlEngineAvailable(QQmlEngine* engine) {
    store_ = std::make_unique<InMemoryPreferenceStore>();
    // The system language is German: the screens must fall back to English.
    locale_ = std::make_unique<LocaleProvider>(*store_, QLocale(QLocale::German));
    theme_ = std::make_unique<ThemeProvider>(*store_);
    l10n_ = std::make_unique<Localizer>(*locale_);
    services_ = std::make_unique<AppServices>();
    services_->locale = locale_.get();
    services_->theme = theme_.get();
    services_->l10n = l10n_.get();
    services_->layout = &layout_;
    services_->server_list = fixture_.models();
    // The settings screen on the same store as the language and theme, so that its choices
    // change the texts and colours of the screens under test.
    settings_provider_ = std::make_unique<SubscriptionProvider>(*store_, http_, meter_, noTimer());
    connection_ = std::make_unique<StoredConnectionSettings>(*store_);
    settings_ = std::make_unique<SettingsPageState>(*connection_, *theme_, *locale_, *settings_provider_);
    services_->settings = settings_.get();
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), &fixture_);
    // Where the screenshot run writes its pictures; empty: check them only.
    engine->rootContext()->setContextProperty(
        QStringLiteral("screenshotDir"), qEnvironmentVariable("KH_SCREENSHOT_DIR"));
    home_ = std::make_unique<test::FakeHomeBackend>();
    panel_ = std::make_unique<ConnectPanelModel>(*home_, *l10n_);
    services_->panel = panel_.get();
    exposeServices(*engine, *services_);
    // The tests set the daemon and subscription state through `fakeHome`.
    engine->rootContext()->setContextProperty(QStringLiteral("fakeHome"), home_.get());
  }

 private:
  std::unique_ptr<InMemoryPreferenceStore> store_;
  std::unique_ptr<LocaleProvider> locale_;
  std::unique_ptr<ThemeProvider> theme_;
  std::unique_ptr<Localizer> l10n_;
  ShellLayout layout_;
  ServerListFixture fixture_;
  QNetworkAccessManager http_;
  PendingMeter meter_;
  std::unique_ptr<SubscriptionProvider> settings_provider_;
  std::unique_ptr<StoredConnectionSettings> connection_;
  std::unique_ptr<SettingsPageState> settings_;
  std::unique_ptr<test::FakeHomeBackend> home_;
  std::unique_ptr<ConnectPanelModel> panel_;
  std::unique_ptr<AppServices> services_;
};

}  // namespace
}  // namespace kh::client

QUICK_TEST_MAIN_WITH_SETUP(client_app, kh::client::Setup)

#include "quick_test_main.moc"
