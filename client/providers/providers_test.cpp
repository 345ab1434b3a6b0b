/*
 * Checks how the locale, theme and split-tunnel providers read stored preferences when they are
 * built, and what they store and signal when they are changed. Each test builds its own in-memory
 * store, so nothing carries over from one test to the next. A function ending in _data supplies
 * rows, and the test of the same name runs once per row, fetching the columns by name. A restart
 * is played by building a second provider over the same store.
 */
#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include "client/models/preference_keys.h"
#include "client/providers/locale_provider.h"
#include "client/providers/split_tunnel_provider.h"
#include "client/providers/theme_provider.h"
#include "client/testing/test_registry.h"

// Test columns travel as QVariant, so the enum must be declared as a metatype, and the macro has
// to stand outside any namespace.
Q_DECLARE_METATYPE(kh::client::ThemeMode)

namespace kh::client {
namespace {

// Stored values; an undefined value leaves its key out.
QJsonObject StoreWith(std::initializer_list<std::pair<const char*, QJsonValue>> values) {
  QJsonObject object;
  for (const auto& [key, value] : values) {
    if (!value.isUndefined()) object.insert(QString::fromLatin1(key), value);
  }
  return object;
}

// Used in both directions: as an input it leaves the key out of the store, and as an expected
// result it is what reading a key that is not there gives.
const QJsonValue kAbsent = QJsonValue(QJsonValue::Undefined);
// With no choice stored, the German system is expected to fall back to "en", while the Russian one
// gives "ru".
const QLocale kGerman(QLocale::German, QLocale::Germany);
const QLocale kRussian(QLocale::Russian, QLocale::Russia);

}  // namespace

// Qt Test finds the private slots through the meta-object, which is why the class needs Q_OBJECT
// and the moc output is included at the end of the file.
class ProvidersTest : public QObject {
  Q_OBJECT

 private slots:
  void localeAtStart_data() {
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<QLocale>("system");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("effective");
    QTest::addColumn<QJsonValue>("storedAfter");
    QTest::newRow("nothing stored, German system") << kAbsent << kGerman << ""
                                                   << "en" << kAbsent;
    QTest::newRow("nothing stored, Russian system") << kAbsent << kRussian << ""
                                                    << "ru" << kAbsent;
    QTest::newRow("ru on a German system") << QJsonValue("ru") << kGerman << "ru"
                                           << "ru" << QJsonValue("ru");
    QTest::newRow("en on a Russian system") << QJsonValue("en") << kRussian << "en"
                                            << "en" << QJsonValue("en");
    // The code is made canonical only in memory; a usable choice is not rewritten at start, so the
    // store still holds "RU".
    QTest::newRow("upper case is the same code") << QJsonValue("RU") << kGerman << "ru"
                                                 << "ru" << QJsonValue("RU");
    QTest::newRow("de is removed, the system applies") << QJsonValue("de") << kRussian << ""
                                                       << "ru" << kAbsent;
    // The tag is not cut down to "en". The "en" expected here is the fallback for a German system,
    // as the empty language column shows.
    QTest::newRow("region tag is removed") << QJsonValue("en-US") << kGerman << ""
                                           << "en" << kAbsent;
    QTest::newRow("empty text is removed") << QJsonValue("") << kRussian << ""
                                           << "ru" << kAbsent;
    // A number cannot be read as a string, yet its key exists, so the provider has to test for the
    // key itself to remove it.
    QTest::newRow("number is removed") << QJsonValue(7) << kRussian << ""
                                       << "ru" << kAbsent;
  }
  void localeAtStart() {
    QFETCH(QJsonValue, stored);
    QFETCH(QLocale, system);
    QFETCH(QString, language);
    QFETCH(QString, effective);
    QFETCH(QJsonValue, storedAfter);
    InMemoryPreferenceStore store(StoreWith({{prefkeys::kAppLocale, stored}}));
    LocaleProvider locale(store, system);
    QCOMPARE(locale.languageCode(), language);
    // languageCode() gives an empty text when there is no choice, so the optional is checked as
    // well to show that it is really absent.
    QCOMPARE(locale.language().has_value(), !language.isEmpty());
    QCOMPARE(locale.effectiveLanguage(), effective);
    QCOMPARE(store.value(QString::fromLatin1(prefkeys::kAppLocale)), storedAfter);
  }

  void setLocaleStoresAndNotifies() {
    InMemoryPreferenceStore store;
    LocaleProvider locale(store, kGerman);
    // The spy only counts signals sent after it is attached, so it comes before the first change.
    QSignalSpy changed(&locale, &LocaleProvider::languageChanged);
    QVERIFY(locale.setLocale(QStringLiteral("RU")).ok());
    QCOMPARE(locale.languageCode(), QStringLiteral("ru"));
    QCOMPARE(store.getString(prefkeys::kAppLocale), QStringLiteral("ru"));
    QCOMPARE(changed.count(), 1);
    QVERIFY(locale.setLocale(QStringLiteral("ru")).ok());  // the same choice again
    // "RU" was already held as "ru", so choosing "ru" is no change and sends no signal.
    QCOMPARE(changed.count(), 1);
    // "Auto / System" clears the choice and removes the key.
    QVERIFY(locale.setLanguage(QString()));
    QVERIFY(!locale.language().has_value());
    QVERIFY(!store.contains(prefkeys::kAppLocale));
    QCOMPARE(locale.effectiveLanguage(), QStringLiteral("en"));
    // Going from "ru" to no choice counts as a change, even though it is made by removing a key.
    QCOMPARE(changed.count(), 2);
    // A stored choice survives a restart.
    QVERIFY(locale.setLanguage(QStringLiteral("ru")));
    QCOMPARE(LocaleProvider(store, kGerman).effectiveLanguage(), QStringLiteral("ru"));
  }

  // A failed write is reported; the choice still applies for the rest of the run.
  void setLocaleWriteFailure() {
    InMemoryPreferenceStore store;
    // The store is empty, so the constructor has nothing to remove and setLocale() makes the first
    // write that meets the failure.
    store.setWriteFailure(QStringLiteral("disk full"));
    LocaleProvider locale(store, kGerman);
    StoreResult r = locale.setLocale(QStringLiteral("ru"));
    QVERIFY(!r.ok());
    QCOMPARE(r.error(), QStringLiteral("disk full"));
    QCOMPARE(locale.effectiveLanguage(), QStringLiteral("ru"));
  }

  // The rows follow one rule: the exact text "system" wins whatever the flag says, and otherwise
  // the flag alone decides between dark and light. So "light" with a true flag is dark, and "dark"
  // with a false flag is light.
  void themeAtStart_data() {
    QTest::addColumn<QJsonValue>("themeMode");
    QTest::addColumn<QJsonValue>("isDarkTheme");
    QTest::addColumn<QString>("mode");
    QTest::newRow("nothing stored") << kAbsent << kAbsent << "light";
    QTest::newRow("system") << QJsonValue("system") << QJsonValue(true) << "system";
    QTest::newRow("dark without the flag is light")
        << QJsonValue("dark") << QJsonValue(false) << "light";
    QTest::newRow("dark with the flag") << QJsonValue("dark") << QJsonValue(true) << "dark";
    QTest::newRow("the flag alone") << kAbsent << QJsonValue(true) << "dark";
    QTest::newRow("light with the flag") << QJsonValue("light") << QJsonValue(true) << "dark";
    QTest::newRow("System in other case is not system")
        << QJsonValue("System") << kAbsent << "light";
    // Only a JSON boolean counts as the flag; the text "true" reads as if nothing were stored.
    QTest::newRow("flag stored as text") << kAbsent << QJsonValue("true") << "light";
  }
  void themeAtStart() {
    QFETCH(QJsonValue, themeMode);
    QFETCH(QJsonValue, isDarkTheme);
    QFETCH(QString, mode);
    InMemoryPreferenceStore store(
        StoreWith({{prefkeys::kThemeMode, themeMode}, {prefkeys::kIsDarkTheme, isDarkTheme}}));
    QCOMPARE(ThemeProvider(store).themeModeName(), mode);
  }

  void setThemeModeStoresBothKeysInOneWrite_data() {
    QTest::addColumn<ThemeMode>("mode");
    // The rows come from the enum itself, so a mode added to allValues() is tested without a
    // change here.
    for (ThemeMode m : allValues<ThemeMode>()) QTest::newRow(qPrintable(nameOf(m))) << m;
  }
  void setThemeModeStoresBothKeysInOneWrite() {
    QFETCH(ThemeMode, mode);
    InMemoryPreferenceStore store(
        StoreWith({{prefkeys::kThemeMode, QJsonValue("system")}}));  // starts as system
    ThemeProvider theme(store);
    QSignalSpy changed(&theme, &ThemeProvider::themeModeChanged);
    QVERIFY(theme.setThemeMode(mode).ok());
    // One write for both keys means that a failure cannot leave the name and the flag out of step.
    QCOMPARE(store.writeCount(), 1);
    QCOMPARE(store.getString(prefkeys::kThemeMode), nameOf(mode));
    // The flag must agree with the name, since a stored "dark" without it would read back as
    // light.
    QCOMPARE(store.getBool(prefkeys::kIsDarkTheme), mode == ThemeMode::dark);
    // The store starts as system, so choosing system again is stored but sends no signal.
    QCOMPARE(changed.count(), mode == ThemeMode::system ? 0 : 1);
    QCOMPARE(ThemeProvider(store).themeMode(), mode);  // read back after a restart
  }

  void unknownThemeNameChangesNothing() {
    InMemoryPreferenceStore store;
    ThemeProvider theme(store);
    QSignalSpy changed(&theme, &ThemeProvider::themeModeChanged);
    QVERIFY(!theme.setThemeModeName(QStringLiteral("blue")));
    QVERIFY(theme.setThemeModeName(QStringLiteral("dark")));
    QCOMPARE(theme.themeMode(), ThemeMode::dark);
    // The refused "blue" added neither a write nor a signal; the single one of each comes from
    // "dark".
    QCOMPARE(store.writeCount(), 1);
    QCOMPARE(changed.count(), 1);
  }

  // Mode and packages are read independently, so an unusable value in one falls back without
  // affecting the other.
  void splitTunnelAtStart_data() {
    QTest::addColumn<QJsonValue>("mode");
    QTest::addColumn<QJsonValue>("packages");
    QTest::addColumn<QString>("expectedMode");
    QTest::addColumn<QStringList>("expectedPackages");
    QTest::newRow("nothing stored") << kAbsent << kAbsent << "off" << QStringList{};
    QTest::newRow("bypass with packages")
        << QJsonValue("bypass") << QJsonValue(QJsonArray{"org.a", "org.b"}) << "bypass"
        << QStringList{"org.a", "org.b"};
    QTest::newRow("only") << QJsonValue("only") << kAbsent << "only" << QStringList{};
    QTest::newRow("unknown name exclude is off")
        << QJsonValue("exclude") << kAbsent << "off" << QStringList{};
    QTest::newRow("name in other case is off")
        << QJsonValue("Bypass") << kAbsent << "off" << QStringList{};
    QTest::newRow("mode of another kind is off")
        << QJsonValue(1) << kAbsent << "off" << QStringList{};
    QTest::newRow("duplicates count once")
        << kAbsent << QJsonValue(QJsonArray{"org.a", "org.b", "org.a"}) << "off"
        << QStringList{"org.a", "org.b"};
    // One element that is not a text discards the whole list; "org.a" is not kept.
    QTest::newRow("list with a number is unreadable")
        << kAbsent << QJsonValue(QJsonArray{"org.a", 2}) << "off" << QStringList{};
    QTest::newRow("text instead of a list")
        << kAbsent << QJsonValue("org.a") << "off" << QStringList{};
  }
  // Unlike the locale, an unusable value here is left in the store and only ignored in memory.
  void splitTunnelAtStart() {
    QFETCH(QJsonValue, mode);
    QFETCH(QJsonValue, packages);
    QFETCH(QString, expectedMode);
    QFETCH(QStringList, expectedPackages);
    InMemoryPreferenceStore store(StoreWith(
        {{prefkeys::kSplitTunnelMode, mode}, {prefkeys::kSplitTunnelPackages, packages}}));
    SplitTunnelProvider split(store);
    QCOMPARE(split.modeName(), expectedMode);
    QCOMPARE(split.enabledPackages(), expectedPackages);
    QCOMPARE(store.writeCount(), 0);  // reading never rewrites
  }

  void splitTunnelChangesAreStored() {
    InMemoryPreferenceStore store;
    SplitTunnelProvider split(store);
    QSignalSpy changed(&split, &SplitTunnelProvider::changed);
    QVERIFY(split.setMode(SplitMode::only).ok());
    QVERIFY(split.setEnabledPackages({"org.b", "org.a", "org.b"}).ok());
    // One signal comes from each setter, as both values differ from the defaults.
    QCOMPARE(changed.count(), 2);
    SplitTunnelProvider again(store);
    QCOMPARE(again.mode(), SplitMode::only);
    // The first occurrence sets the position, so the repeated "org.b" stays ahead of "org.a" and
    // the list is not sorted.
    QCOMPARE(again.enabledPackages(), QStringList({"org.b", "org.a"}));
  }
};

KH_CLIENT_TEST(ProvidersTest);

}  // namespace kh::client

#include "providers_test.moc"
