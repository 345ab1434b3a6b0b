// The preference store: typed reads, the JSON file with its modes, atomic replacement and
// recovery from a damaged file.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "client/models/json_file_preference_store.h"
#include "client/models/preference_store.h"
#include "client/testing/test_registry.h"

namespace kh::client {
namespace {

mode_t modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Sets the process umask for the lifetime of the guard.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Sets an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const QByteArray& value)
      : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    qputenv(name, value);
  }
  ~EnvGuard() {
    if (had_) {
      qputenv(name_, old_);
    } else {
      qunsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

}  // namespace

class PreferenceStoreTest : public QObject {
  Q_OBJECT

 private slots:
  // A read of the wrong kind is absent, so that an owner applies its default.
  void typedReads() {
    InMemoryPreferenceStore store(QJsonObject{
        {"text", "24"},
        {"int", 24},
        {"fraction", 2.5},
        {"bool", true},
        {"list", QJsonArray{"a", "b"}},
        {"mixedList", QJsonArray{"a", 1}},
    });
    QCOMPARE(store.getString("text"), QStringLiteral("24"));
    QCOMPARE(store.getInt("text"), std::nullopt);
    QCOMPARE(store.getInt("int"), qint64(24));
    QCOMPARE(store.getString("int"), std::nullopt);
    QCOMPARE(store.getInt("fraction"), std::nullopt);
    QCOMPARE(store.getBool("bool"), true);
    QCOMPARE(store.getBool("int"), std::nullopt);
    QCOMPARE(store.getStringList("list"), QStringList({"a", "b"}));
    QCOMPARE(store.getStringList("mixedList"), std::nullopt);
    QCOMPARE(store.getString("missing"), std::nullopt);
    QVERIFY(store.contains("int"));
    QVERIFY(!store.contains("missing"));
    QVERIFY(store.remove("int").ok());
    QVERIFY(!store.contains("int"));
  }

  // Values of every kind come back from the file in a new store, as a restart would see them.
  void fileKeepsValuesAcrossRestarts() {
    QTemporaryDir home;
    const QString dir = home.path() + "/config/keelhaven";
    {
      JsonFilePreferenceStore store(dir);
      QVERIFY(store.loadError().isEmpty());
      QVERIFY(store.setString("subscription_provider.active_id", "sub_1").ok());
      QVERIFY(store.setInt("subscription_provider.global_update_interval_hours", 6).ok());
      QVERIFY(store.setBool("vpn_service.killSwitchEnabled", true).ok());
      QVERIFY(store.setStringList("splitTunnelPackages", {"firefox", "ссылка"}).ok());
      QVERIFY(store.write({{"themeMode", "dark"}, {"isDarkTheme", true}}, {"app_locale"}).ok());
      QVERIFY(store.remove("themeMode").ok());
    }
    JsonFilePreferenceStore reopened(dir);
    QVERIFY(reopened.loadError().isEmpty());
    QCOMPARE(reopened.getString("subscription_provider.active_id"), QStringLiteral("sub_1"));
    QCOMPARE(reopened.getInt("subscription_provider.global_update_interval_hours"), qint64(6));
    QCOMPARE(reopened.getBool("vpn_service.killSwitchEnabled"), true);
    QCOMPARE(reopened.getStringList("splitTunnelPackages"), QStringList({"firefox", "ссылка"}));
    QCOMPARE(reopened.getBool("isDarkTheme"), true);
    QVERIFY(!reopened.contains("themeMode"));
    // Only the file itself is left: no temporary files from the replacements.
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({"preferences.json"}));
  }

  // The file holds tokens and credentials: nobody else may read it, whatever the umask.
  void fileAndDirectoryArePrivate() {
    const UmaskGuard openUmask(0);
    QTemporaryDir home;
    const QString dir = home.path() + "/missing/parent/keelhaven";
    JsonFilePreferenceStore store(dir);
    QVERIFY(!QFile::exists(dir));  // reading alone creates nothing
    QVERIFY(store.setString("k", "v").ok());
    QCOMPARE(modeOf(dir), mode_t(0700));
    QCOMPARE(modeOf(home.path() + "/missing"), mode_t(0700));
    QCOMPARE(modeOf(store.filePath()), mode_t(0600));
    QVERIFY(store.setString("k", "w").ok());
    QCOMPARE(modeOf(store.filePath()), mode_t(0600));
  }

  // A file and directory left world-readable by an earlier version are narrowed on start.
  void widerModesAreNarrowed() {
    QTemporaryDir home;
    const QString dir = home.path() + "/keelhaven";
    QVERIFY(QDir().mkpath(dir));
    QFile file(dir + "/preferences.json");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"subscription_provider.active_id":"sub_7"})");
    file.close();
    QVERIFY(::chmod(QFile::encodeName(file.fileName()).constData(), 0644) == 0);
    QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);

    JsonFilePreferenceStore store(dir);
    QCOMPARE(store.getString("subscription_provider.active_id"), QStringLiteral("sub_7"));
    QCOMPARE(modeOf(file.fileName()), mode_t(0600));
    QCOMPARE(modeOf(dir), mode_t(0700));
  }

  // A damaged file starts an empty store; it is kept aside, not overwritten by the next write.
  void damagedFileIsKeptAside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not JSON") << QByteArray("{\"themeMode\": \"dark\"");
    QTest::newRow("an array") << QByteArray("[1, 2]");
    QTest::newRow("empty") << QByteArray();
  }
  void damagedFileIsKeptAside() {
    QFETCH(QByteArray, content);
    QTemporaryDir home;
    QFile file(home.path() + "/preferences.json");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    JsonFilePreferenceStore store(home.path());
    QVERIFY(!store.loadError().isEmpty());
    QVERIFY(!store.contains("themeMode"));
    QVERIFY(store.setString("themeMode", "light").ok());
    QFile aside(home.path() + "/preferences.json.unreadable");
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), content);
    QCOMPARE(JsonFilePreferenceStore(home.path()).getString("themeMode"),
             QStringLiteral("light"));
  }

  // A link planted at the file's name is neither read nor written through: the secrets never
  // land in the file it points to.
  void linkAtTheFileIsReplacedNotFollowed() {
    QTemporaryDir home;
    const QString elsewhere = home.path() + "/elsewhere.json";
    QFile target(elsewhere);
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.write(R"({"themeMode":"dark"})");
    target.close();
    const QString dir = home.path() + "/keelhaven";
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QFile::link(elsewhere, dir + "/preferences.json"));

    JsonFilePreferenceStore store(dir);
    QVERIFY(!store.contains("themeMode"));
    QVERIFY(store.setString("subscription_provider.subscriptions", "[token]").ok());
    QVERIFY(!QFileInfo(dir + "/preferences.json").isSymLink());
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll(), QByteArray(R"({"themeMode":"dark"})"));
  }

  // A write that cannot reach the disk says so; the value still applies for this run.
  void failedWriteIsReported() {
    QTemporaryDir home;
    QFile blocker(home.path() + "/not-a-directory");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    JsonFilePreferenceStore store(blocker.fileName() + "/keelhaven");
    const StoreResult result = store.setBool("vpn_service.killSwitchEnabled", true);
    QVERIFY(!result.ok());
    QVERIFY2(result.error().contains("not-a-directory"), qPrintable(result.error()));
    QCOMPARE(store.getBool("vpn_service.killSwitchEnabled"), true);
  }

  void defaultDirectory_data() {
    QTest::addColumn<QByteArray>("xdg");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absolute") << QByteArray("/srv/cfg") << "/srv/cfg/keelhaven";
    QTest::newRow("relative is ignored") << QByteArray("cfg") << "/home/u/.config/keelhaven";
    QTest::newRow("empty") << QByteArray("") << "/home/u/.config/keelhaven";
  }
  void defaultDirectory() {
    QFETCH(QByteArray, xdg);
    QFETCH(QString, expected);
    const EnvGuard home("HOME", "/home/u");
    const EnvGuard config("XDG_CONFIG_HOME", xdg);
    QCOMPARE(JsonFilePreferenceStore::defaultDirectory(), expected);
  }
};

}  // namespace kh::client

using kh::client::PreferenceStoreTest;
KH_CLIENT_TEST(PreferenceStoreTest);
#include "preference_store_test.moc"
