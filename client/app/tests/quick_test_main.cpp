// The QML tests' main: every tst_*.qml in this directory runs with `services` filled with real
// objects on an in-memory store (language, theme, texts, layout). The daemon and subscription
// sides are QML fakes that each test builds and hands to the page it tests.

#include <QQmlEngine>
#include <QtQuickTest>

#include "client/app/app_services.h"
#include "client/app/app_setup.h"
#include "client/app/form_factor.h"
#include "client/l10n/localizer.h"
#include "client/models/preference_store.h"
#include "client/providers/locale_provider.h"
#include "client/providers/theme_provider.h"

namespace kh::client {
namespace {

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
    exposeServices(*engine, *services_);
  }

 private:
  std::unique_ptr<InMemoryPreferenceStore> store_;
  std::unique_ptr<LocaleProvider> locale_;
  std::unique_ptr<ThemeProvider> theme_;
  std::unique_ptr<Localizer> l10n_;
  ShellLayout layout_;
  std::unique_ptr<AppServices> services_;
};

}  // namespace
}  // namespace kh::client

QUICK_TEST_MAIN_WITH_SETUP(client_app, kh::client::Setup)

#include "quick_test_main.moc"
