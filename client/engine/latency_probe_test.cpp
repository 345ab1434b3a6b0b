#include "client/engine/latency_probe.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "client/testing/test_registry.h"

namespace kh::client {
namespace {

QJsonObject Json(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

// Sets an environment variable for one scope, restoring the earlier state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<QByteArray>& value)
      : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
    if (value) qputenv(name, *value); else qunsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) qputenv(name_, old_); else qunsetenv(name_);
  }

 private:
  const char* name_;
  QByteArray old_;
  bool had_;
};

// `ip -o route show default` of a desktop whose tunnel is up: the tunnel's route first.
std::optional<QString> RoutesWithTunnelUp(const QString&, const QStringList&) {
  return QString("default dev vela0 scope link \n"
                 "default via 192.168.1.1 dev enp3s0 proto dhcp src 192.168.1.7 metric 100 \n");
}

QStringList Entries(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

class LatencyProbeTest : public QObject {
  Q_OBJECT

  QTemporaryDir scratch_;

  PingRequest Request(const QString& config, const QString& report) {
    PingRequest r;
    r.libraryPath = KH_STUB_VELA;
    r.libraryDir = QFileInfo(KH_STUB_VELA).absolutePath();
    r.config = config;
    r.probeUrl = "file://" + report;
    r.runProgram = &RoutesWithTunnelUp;
    return r;
  }

  static QJsonObject Report(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return Json(f.readAll());
  }

 private slots:
  // The request the library gets and the document it reads: the server's own document with
  // its inbounds replaced by one local SOCKS inbound (whatever case "inbounds" was written in),
  // its outbounds bound to the physical interface, in a 0600 file of a fresh name in the
  // user's runtime directory, which is gone after the measurement.
  void documentAndRequest() {
    QTemporaryDir runtime;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const QString report = scratch_.filePath("report.json");
    const QString config = R"(  {"Inbounds":[{"protocol":"tun","port":0}],
      "outbounds":[{"protocol":"vless","tag":"proxy","StreamSettings":{"network":"raw"}},
                   {"protocol":"freedom","tag":"direct"}]}  )";
    Result<int> ms = runLatencyMeasurement(Request(config, report));
    QCOMPARE(ms.ok() ? QString::number(*ms) : ms.errorMessage(), "42");

    const QJsonObject seen = Report(report);
    const QJsonObject request = seen.value("request").toObject();
    const QString path = request.value("configPath").toString();
    QCOMPARE(QFileInfo(path).absolutePath(), runtime.path());
    QVERIFY2(QFileInfo(path).fileName().startsWith("keelhaven-ping-") && path.endsWith(".json"),
             qPrintable(path));
    QVERIFY(seen.value("found").toBool());
    QCOMPARE(seen.value("mode").toInt(), 0600);
    QCOMPARE(request.value("datDir").toString(), QFileInfo(KH_STUB_VELA).absolutePath());
    QCOMPARE(request.value("timeout").toInt(), 5);
    QCOMPARE(request.value("url").toString(), "file://" + report);
    QCOMPARE(request.value("proxy").toString(), "socks5://127.0.0.1:40123");

    const QJsonObject document = Json(seen.value("document").toString().toUtf8());
    QVERIFY(!document.contains("Inbounds"));
    QCOMPARE(document.value("inbounds").toArray(),
             QJsonArray({QJsonObject{{"port", 40123}, {"listen", "127.0.0.1"},
                                     {"protocol", "socks"},
                                     {"settings", QJsonObject{{"udp", true}}}}}));
    const QJsonArray outbounds = document.value("outbounds").toArray();
    QCOMPARE(outbounds.at(0)["StreamSettings"]["sockopt"]["interface"].toString(), "enp3s0");
    QCOMPARE(outbounds.at(0)["StreamSettings"]["network"].toString(), "raw");
    QCOMPARE(outbounds.at(1)["streamSettings"]["sockopt"]["interface"].toString(), "enp3s0");

    QCOMPARE(Entries(runtime.path()), QStringList());
  }

  // A share link goes through the library's conversion first; with no interface to bind to (no
  // default route), the outbounds stay as converted.
  void shareLink() {
    QTemporaryDir runtime;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const QString report = scratch_.filePath("report-link.json");
    PingRequest r = Request("vless://id@h:443#probe", report);
    r.runProgram = [](const QString&, const QStringList&) { return std::optional<QString>(); };
    QCOMPARE(measureLatency(r), 42);
    const QJsonObject document =
        Json(Report(report).value("document").toString().toUtf8());
    const QJsonObject outbound = document.value("outbounds").toArray().at(0).toObject();
    QCOMPARE(outbound.value("tag").toString(), "vless://id@h:443#probe");
    QVERIFY(!outbound.contains("sendThrough"));
    QVERIFY(!outbound["streamSettings"].toObject().contains("sockopt"));
    QVERIFY(!outbound["streamSettings"]["realitySettings"].toObject().contains("target"));
    QCOMPARE(Entries(runtime.path()), QStringList());
  }

  // Without $XDG_RUNTIME_DIR the file lies in a directory of its own (0700) in the temporary
  // directory, never directly in the shared one; both are gone afterwards.
  void privateDirectoryWithoutRuntimeDir() {
    QTemporaryDir tmp;
    ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", tmp.path().toUtf8());
    const QString report = scratch_.filePath("report-private.json");
    QCOMPARE(measureLatency(Request(R"({"outbounds":[{"tag":"x"}]})", report)), 42);
    const QJsonObject seen = Report(report);
    const QString path = seen["request"]["configPath"].toString();
    const QString parent = QFileInfo(path).absolutePath();
    QCOMPARE(QFileInfo(parent).absolutePath(), tmp.path());
    QCOMPARE(seen.value("dirMode").toInt(), 0700);
    QCOMPARE(seen.value("mode").toInt(), 0600);
    QCOMPARE(Entries(tmp.path()), QStringList());
  }

  // Every way a measurement fails gives -1 and leaves no file behind.
  void failures_data() {
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("reason");
    QTest::newRow("conversion fails") << KH_STUB_VELA << "stub://fail"
                                      << "stub: cannot convert this link";
    QTest::newRow("document is not JSON") << KH_STUB_VELA << "{\"outbounds\": ["
                                          << "the server's configuration is not valid JSON";
    QTest::newRow("server unreachable") << KH_STUB_VELA
                                        << R"({"outbounds":[{"tag":"unreachable"}]})"
                                        << "the measurement failed";
    QTest::newRow("library refuses") << KH_STUB_VELA << R"({"outbounds":[{"tag":"refuse"}]})"
                                     << "stub: the server refused";
    QTest::newRow("every export failing") << KH_STUB_VELA_FAILING << R"({"outbounds":[]})"
                                          << "stub: no ports";
    QTest::newRow("missing export") << KH_STUB_VELA_WITHOUT_PING << R"({"outbounds":[]})"
                                    << "missing export CGoPing";
    QTest::newRow("no library") << "/nonexistent/libVela.so" << R"({"outbounds":[]})"
                                << "/nonexistent/libVela.so";
  }
  void failures() {
    QFETCH(QString, library);
    QFETCH(QString, config);
    QFETCH(QString, reason);
    QTemporaryDir runtime;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    PingRequest r = Request(config, scratch_.filePath("report-failure.json"));
    r.libraryPath = library;
    Result<int> ms = runLatencyMeasurement(r);
    QVERIFY(!ms);
    QVERIFY2(ms.errorMessage().contains(reason), qPrintable(ms.errorMessage()));
    QCOMPARE(measureLatency(r), -1);
    QCOMPARE(Entries(runtime.path()), QStringList());
  }

  // Names are never reused, the mode does not depend on the umask, and the file goes with its
  // owner.
  void documentFile() {
    QTemporaryDir dir;
    const mode_t old = ::umask(0);
    auto a = ProbeDocumentFile::create(dir.path(), "{\"secret\":1}");
    auto b = ProbeDocumentFile::create(dir.path(), "{}");
    ::umask(old);
    QVERIFY(a.ok() && b.ok());
    QVERIFY((*a)->path() != (*b)->path());
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName((*a)->path()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QFile f((*a)->path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("{\"secret\":1}"));
    a = ClientError{};
    b = ClientError{};
    QCOMPARE(Entries(dir.path()), QStringList());

    // An exception on the way out of a measurement takes the file with it too.
    QString thrown;
    try {
      auto c = ProbeDocumentFile::create(dir.path(), "{}");
      thrown = (*c)->path();
      throw std::runtime_error("library call failed");
    } catch (const std::runtime_error&) {
    }
    QVERIFY(!thrown.isEmpty() && !QFileInfo::exists(thrown));

    auto missing = ProbeDocumentFile::create(dir.filePath("no/such/dir"), "{}");
    QVERIFY(!missing);
    QVERIFY2(missing.errorMessage().startsWith("probe document: "), qPrintable(missing.errorMessage()));
  }

  void runtimeDirRule() {
    QTemporaryDir runtime;
    {
      ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().toUtf8());
      QCOMPARE(probeDocumentDir(), runtime.path());
    }
    for (const char* value : {"", "relative/dir", "/nonexistent/run/user/1000"}) {
      ScopedEnv xdg("XDG_RUNTIME_DIR", QByteArray(value));
      QCOMPARE(probeDocumentDir(), QString());
    }
  }

  // At most five measurements run at once; the others wait and all are answered, a measurement
  // that throws with -1.
  void workersLimitConcurrency() {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> active = 0, peak = 0;
    QMap<QString, int> results;
    {
      LatencyWorkers workers(5);
      workers.setMeasure([&](const PingRequest& r) {
        if (r.config == "throw") throw std::runtime_error("worker failed");
        const int now = ++active;
        for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        --active;
        return r.config.toInt();
      });
      QObject context;
      for (int i = 0; i < 8; ++i) {
        PingRequest r;
        r.config = QString::number(100 + i);
        workers.submit(r, &context, [&results, i](int ms) { results[QString::number(i)] = ms; });
      }
      QTRY_COMPARE(workers.running(), 5);
      QTest::qWait(100);  // a sixth worker would have started by now
      QCOMPARE(workers.running(), 5);
      QCOMPARE(peak.load(), 5);
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
      PingRequest failing;
      failing.config = "throw";
      workers.submit(failing, &context, [&results](int ms) { results["throw"] = ms; });
      QTRY_COMPARE(results.size(), 9);
    }
    for (int i = 0; i < 8; ++i) QCOMPARE(results.value(QString::number(i)), 100 + i);
    QCOMPARE(results.value("throw"), -1);
    QCOMPARE(peak.load(), 5);
  }

  // A result for a context that is gone is dropped; destroying the workers waits for a running
  // measurement and drops the queued ones.
  void workersDropLateResults() {
    std::atomic<int> measured = 0;
    int delivered = 0;
    {
      LatencyWorkers workers(1);
      workers.setMeasure([&](const PingRequest&) {
        QThread::msleep(50);
        return ++measured;
      });
      auto context = std::make_unique<QObject>();
      for (int i = 0; i < 3; ++i)
        workers.submit(PingRequest{}, context.get(), [&](int) { ++delivered; });
      QTRY_VERIFY(workers.running() == 1);
      context.reset();
    }
    QTest::qWait(50);
    QCOMPARE(delivered, 0);
    QVERIFY(measured.load() >= 1 && measured.load() <= 3);
  }
};

KH_CLIENT_TEST(LatencyProbeTest);

}  // namespace kh::client

#include "latency_probe_test.moc"
