/*
 * Checks the environment file parser and ConfigService. The parser is tested alone with table rows
 * of text and expected items. The other tests use a path in a fresh temporary directory, load it
 * with a ConfigService and compare the printed lines, the getters' answers or both. Most of them
 * go through Initialize, which collects the results in a Run.
 */
#include "client/services/config_service.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "client/testing/test_registry.h"

namespace kh::client {
namespace {

// "KEY=value" items, sorted, so that a table row reads like the file it came from.
QStringList Items(const QHash<QString, QString>& values) {
  QStringList items;
  for (auto it = values.begin(); it != values.end(); ++it) items << it.key() + u'=' + it.value();
  // QHash iterates in no fixed order, so the comparison needs a sorted list. Expected items in the
  // table must be written in sorted order too.
  items.sort();
  return items;
}

// The outcome of one start-up, copied out so that it can be compared after the service is gone.
struct Run {
  QStringList printed;
  bool enableLogging, debugMode, autoConnect;
  QString appName;
};

Run Initialize(const QString& path) {
  Run run;
  // The lambda refers to the local run, which is declared before config and so outlives it.
  ConfigService config(path, [&run](const QString& line) { run.printed << line; });
  config.initialize();
  run.enableLogging = config.enableLogging();
  run.debugMode = config.debugMode();
  run.autoConnect = config.autoConnectOnStart();
  run.appName = config.appName();
  return run;
}

void Write(const QString& path, const QByteArray& bytes) {
  // The destructor of f flushes and closes the file, so the bytes are complete before a service
  // opens the path.
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  QCOMPARE(f.write(bytes), bytes.size());
}

}  // namespace

class ConfigServiceTest : public QObject {
  Q_OBJECT

 private slots:
  // One row per parsing rule; Qt Test calls parse once for each, with the row's name in a failure
  // report.
  void parse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("items");
    QTest::newRow("plain") << "A=1\nB=two" << QStringList{"A=1", "B=two"};
    QTest::newRow("CRLF lines") << "A=1\r\nB=2\r\n" << QStringList{"A=1", "B=2"};
    // The third line holds only blanks and the fourth is an indented comment; both are recognised
    // because the line is trimmed before it is looked at.
    QTest::newRow("blanks and comments") << "\n# A=1\n  \n  #B=2\nC=3\n" << QStringList{"C=3"};
    QTest::newRow("export prefix") << "export A=1" << QStringList{"A=1"};
    QTest::newRow("spaces around the sign") << "  A  =  1  " << QStringList{"A=1"};
    // Only the first = separates key and value, so the one in the query string stays.
    QTest::newRow("sign inside the value")
        << "URL=https://h.example/?a=b" << QStringList{"URL=https://h.example/?a=b"};
    // The key is present with an empty string, which is different from a key that is not set.
    QTest::newRow("empty value") << "A=" << QStringList{"A="};
    QTest::newRow("inline comment") << "A=on # switched on" << QStringList{"A=on"};
    // Neither # follows whitespace: the first begins its value and the second follows a letter.
    QTest::newRow("hash without a blank before it")
        << "C=#fff\nD=a#b" << QStringList{"C=#fff", "D=a#b"};
    QTest::newRow("double quotes keep blanks and hashes")
        << "A=\" x # y \"" << QStringList{"A= x # y "};
    QTest::newRow("double-quote escapes")
        << "A=\"l1\\nl2 \\\"q\\\" \\\\ \\t\"" << QStringList{"A=l1\nl2 \"q\" \\ \\t"};
    // Here \n must remain a backslash and an n, and the double quotes inside are ordinary
    // characters.
    QTest::newRow("single quotes as written") << "A='a\\n\"b\"'" << QStringList{"A=a\\n\"b\""};
    QTest::newRow("unterminated quote taken as it stands") << "A=\"open" << QStringList{"A=\"open"};
    QTest::newRow("line without a sign") << "JUSTTEXT\nA=1" << QStringList{"A=1"};
    QTest::newRow("empty key") << "=1\n =2" << QStringList{};
    QTest::newRow("last assignment wins") << "A=1\nA=2" << QStringList{"A=2"};
    // Upper-case letters sort before lower-case ones, hence APP_NAME first although the file sets
    // it second.
    QTest::newRow("keys keep their case")
        << "app_name=x\nAPP_NAME=y" << QStringList{"APP_NAME=y", "app_name=x"};
  }
  void parse() {
    QFETCH(QString, text);
    QFETCH(QStringList, items);
    QCOMPARE(Items(parseEnvFile(text)), items);
  }

  // With no file the application starts with the defaults and says so in two lines.
  void missingFileGivesDefaults() {
    QTemporaryDir dir;
    const QString path = dir.filePath(".env");
    const Run run = Initialize(path);
    // The reason after the path is the system's own text for a failed open, not one written by
    // readEnvFile.
    QCOMPARE(run.printed, QStringList({"⚠️  ConfigService: Could not load .env file: " + path +
                                           ": No such file or directory",
                                       "Using default values"}));
    QCOMPARE(run.appName, QStringLiteral("Keelhaven VPN"));
    QVERIFY(run.enableLogging);
    QVERIFY(!run.debugMode);
    QVERIFY(!run.autoConnect);
  }

  void unusableFileGivesDefaults_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // The byte 0xFF never occurs in UTF-8. The second line would be valid alone, so logging
    // staying on shows that a rejected file is not used in part.
    QTest::newRow("not UTF-8") << QByteArray("APP_NAME=\xff\xfe\nENABLE_LOGGING=false\n")
                               << ": not valid UTF-8";
    // The 21 bytes of the first line and 65536 of # make 65557, above the default limit. The first
    // line would turn logging off if the start of the file were parsed.
    QTest::newRow("too large") << QByteArray("ENABLE_LOGGING=false\n") + QByteArray(64 * 1024, '#')
                               << ": larger than 65536 bytes";
  }
  void unusableFileGivesDefaults() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(".env");
    Write(path, bytes);
    const Run run = Initialize(path);
    // value(0) gives an empty string when nothing was printed, so the comparison fails with a
    // message where an index access would go out of range.
    QCOMPARE(run.printed.value(0),
             QStringLiteral("⚠️  ConfigService: Could not load .env file: ") + path + reason);
    QCOMPARE(run.printed.value(1), QStringLiteral("Using default values"));
    QVERIFY(run.enableLogging);
    QCOMPARE(run.appName, QStringLiteral("Keelhaven VPN"));
  }

  // Only a regular file is read: a FIFO would block the start until something wrote to it.
  void notARegularFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("directory") << "directory";
    QTest::newRow("fifo") << "fifo";
  }
  void notARegularFile() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath(".env");
    if (kind == u"directory") {
      QVERIFY(QDir().mkdir(path));
    } else {
      // Nothing opens the other end of this FIFO, so a service that tried to open it would hang
      // the test instead of failing it.
      QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    const Run run = Initialize(path);
    QCOMPARE(run.printed, QStringList({"⚠️  ConfigService: Could not load .env file: " + path +
                                           ": not a file",
                                       "Using default values"}));
    QVERIFY(run.enableLogging);
  }

  // The expected columns are in the order logging, debug, auto-connect. A key that a row's file
  // leaves out must show its default: true, false, false.
  void flags_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("enableLogging");
    QTest::addColumn<bool>("debugMode");
    QTest::addColumn<bool>("autoConnect");
    QTest::newRow("empty file: defaults") << QByteArray() << true << false << false;
    QTest::newRow("False in any case turns logging off")
        << QByteArray("ENABLE_LOGGING=False") << false << false << false;
    // Shows that an unrecognised value does not fall back to the default, which is true for this
    // key.
    QTest::newRow("yes is not true") << QByteArray("ENABLE_LOGGING=yes") << false << false << false;
    QTest::newRow("1 is not true") << QByteArray("DEBUG_MODE=1") << true << false << false;
    QTest::newRow("TRUE and True count")
        << QByteArray("DEBUG_MODE=TRUE\nAUTO_CONNECT_ON_START=True\nENABLE_LOGGING=tRuE") << true
        << true << true;
    // The parser removes the quotes and the trailing comment, so the flag check sees plain true in
    // both cases.
    QTest::newRow("quoted and commented true")
        << QByteArray("DEBUG_MODE=\"true\"\nAUTO_CONNECT_ON_START=true # on start") << true << true
        << true;
    QTest::newRow("empty value is not true")
        << QByteArray("ENABLE_LOGGING=") << false << false << false;
  }
  void flags() {
    QFETCH(QByteArray, file);
    QFETCH(bool, enableLogging);
    QFETCH(bool, debugMode);
    QFETCH(bool, autoConnect);
    QTemporaryDir dir;
    const QString path = dir.filePath(".env");
    Write(path, file);
    const Run run = Initialize(path);
    // An empty file also counts as loaded, so every row prints this single line.
    QCOMPARE(run.printed, QStringList({"✅ ConfigService: .env loaded successfully"}));
    QCOMPARE(run.enableLogging, enableLogging);
    QCOMPARE(run.debugMode, debugMode);
    QCOMPARE(run.autoConnect, autoConnect);
  }

  void appNameFromFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(".env");
    // A mark left in the text would become part of the first key, and APP_NAME would not be found.
    // The literal is split after it because a hex escape takes in every hex digit that follows,
    // including the A of APP_NAME.
    Write(path,
          "\xEF\xBB\xBF"
          "APP_NAME=\"Keelhaven VPN Beta\"\n");  // with a byte order mark
    QCOMPARE(Initialize(path).appName, QStringLiteral("Keelhaven VPN Beta"));
  }

  // Loading again after the file went away forgets what the first load read.
  void reloadWithoutFileForgetsValues() {
    QTemporaryDir dir;
    const QString path = dir.filePath(".env");
    Write(path, "ENABLE_LOGGING=false\nAPP_NAME=X\n");
    QStringList printed;
    ConfigService config(path, [&printed](const QString& line) { printed << line; });
    config.initialize();
    QVERIFY(!config.enableLogging());
    QVERIFY(QFile::remove(path));
    config.initialize();
    QVERIFY(config.enableLogging());
    QCOMPARE(config.appName(), QStringLiteral("Keelhaven VPN"));
    // One line from the successful load and two from the failed one.
    QCOMPARE(printed.size(), 3);
  }
};

KH_CLIENT_TEST(ConfigServiceTest);

}  // namespace kh::client

#include "config_service_test.moc"
