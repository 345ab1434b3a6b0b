#include "client/l10n/localizer.h"

#include <QSignalSpy>
#include <QtTest>

#include "client/models/preference_store.h"
#include "client/providers/locale_provider.h"
#include "client/testing/test_registry.h"

namespace kh::client {

class LocalizerTest : public QObject {
  Q_OBJECT

 private slots:
  // With a German system and no stored choice every text is English; choosing Russian in the
  // settings switches the texts at once, and "Auto / System" switches them back.
  void followsTheLanguageChoice() {
    InMemoryPreferenceStore store;
    LocaleProvider locale(store, QLocale(QLocale::German, QLocale::Germany));
    Localizer l10n(locale);
    QSignalSpy changed(&l10n, &Localizer::languageChanged);
    QCOMPARE(l10n.language(), QStringLiteral("en"));
    QCOMPARE(l10n.text("settings"), QStringLiteral("Settings"));

    locale.setLocale(QStringLiteral("ru"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(l10n.text("settings"), QStringLiteral("Настройки"));
    QCOMPARE(l10n.serversImported(21), QStringLiteral("Импортирован 21 сервер"));

    locale.setLocale(QStringLiteral("en"));
    locale.setLocale(std::nullopt);  // system German: still English, no second rebuild
    QCOMPARE(changed.count(), 2);
    QCOMPARE(l10n.text("settings"), QStringLiteral("Settings"));
  }

  void startsWithTheStoredChoice() {
    InMemoryPreferenceStore store(QJsonObject{{"app_locale", "ru"}});
    LocaleProvider locale(store, QLocale(QLocale::English, QLocale::UnitedStates));
    Localizer l10n(locale);
    QCOMPARE(l10n.language(), QStringLiteral("ru"));
  }

  // What QML calls: invokable by name, shared texts included, an unknown key shown as it is.
  void textsByKeyFromQml() {
    InMemoryPreferenceStore store;
    LocaleProvider locale(store, QLocale(QLocale::Russian, QLocale::Russia));
    Localizer l10n(locale);
    auto call = [&l10n](const QString& key) {
      QString out;
      QMetaObject::invokeMethod(&l10n, "text", Q_RETURN_ARG(QString, out), Q_ARG(QString, key));
      return out;
    };
    QCOMPARE(call("ok"), QStringLiteral("ОК"));
    QCOMPARE(call("productName"), QStringLiteral("Keelhaven VPN"));
    QCOMPARE(call("languageRussian"), QStringLiteral("Русский"));
    QCOMPARE(call("noSuchText"), QStringLiteral("noSuchText"));
    QString line;
    QVERIFY(QMetaObject::invokeMethod(&l10n, "activeBackend", Q_RETURN_ARG(QString, line),
                                      Q_ARG(QString, "proxy"), Q_ARG(qint64, 42)));
    QCOMPARE(line, QStringLiteral("Сервер: proxy · 42 мс"));
  }

  // The table outlives the provider: texts keep coming from the last language.
  void providerGoneKeepsLastLanguage() {
    InMemoryPreferenceStore store(QJsonObject{{"app_locale", "ru"}});
    auto locale = std::make_unique<LocaleProvider>(store, QLocale::c());
    Localizer l10n(*locale);
    locale.reset();
    QCOMPARE(l10n.text("quit"), QStringLiteral("Выйти"));
  }
};

KH_CLIENT_TEST(LocalizerTest);

}  // namespace kh::client

#include "localizer_test.moc"
