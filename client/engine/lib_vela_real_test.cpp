// The binding against the real libVela.so built from the project's core: the exports bind, and
// each one answers as the client expects. No network: the conversion and the free port are
// local, and nothing here measures a server.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "client/engine/lib_vela_native.h"
#include "client/testing/test_registry.h"

namespace kh::client {

class LibVelaRealTest : public QObject {
  Q_OBJECT

  std::optional<LibVelaNative> lib_;

 private slots:
  void initTestCase() {
    Result<LibVelaNative> lib = LibVelaNative::open(KH_LIBVELA);
    QVERIFY2(lib.ok(), qPrintable(lib.errorMessage()));
    lib_.emplace(std::move(lib).value());
  }

  void version() {
    Result<QString> v = velaVersionText(*lib_);
    QVERIFY2(v.ok(), qPrintable(v.errorMessage()));
  }

  // A free port is one this process can bind at once.
  void freePort() {
    Result<QString> envelope = lib_->getFreePorts(1);
    QVERIFY(envelope.ok());
    Result<QJsonValue> data = LibVelaNative::decodeCallResponse(*envelope);
    QVERIFY2(data.ok(), qPrintable(data.errorMessage()));
    const int port = data->toObject().value("ports").toArray().at(0).toInt();
    QVERIFY2(port > 0 && port < 65536, qPrintable(QString::number(port)));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    QCOMPARE(bound, 0);
  }

  // A REALITY link with mixed-case query keys becomes one VLESS outbound; what the client must
  // not pass on is gone whatever the library wrote.
  void convertsRealityLink() {
    const QString link = QStringLiteral(
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.7:443?Type=tcp&Security=reality"
        "&SNI=www.example.org&fp=chrome&pbk=AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"
        "&sid=6ba85179e30d4fc2&flow=kyte-dovn-vision&encryption=none#Берлин");
    Result<QString> json = convertShareLinkToOutboundJson(*lib_, link);
    QVERIFY2(json.ok(), qPrintable(json.errorMessage()));
    const QJsonObject doc = QJsonDocument::fromJson(json->toUtf8()).object();
    const QJsonArray outbounds = doc.value("outbounds").toArray();
    QCOMPARE(outbounds.size(), 1);
    const QJsonObject outbound = outbounds.at(0).toObject();
    QCOMPARE(outbound.value("protocol").toString(), "vless");
    QCOMPARE(outbound.value("tag").toString(), "Берлин");
    QVERIFY(!outbound.contains("sendThrough"));
    const QJsonObject reality = outbound["streamSettings"]["realitySettings"].toObject();
    QCOMPARE(reality.value("serverName").toString(), "www.example.org");
    QVERIFY(!reality.contains("target") && !reality.contains("dest"));
  }

  // Refusals carry the library's own reason.
  void refusals_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("part");
    QTest::newRow("hysteria 2") << "hysteria2://secret@203.0.113.7:443#h" << "Hysteria";
    QTest::newRow("not a link") << "hello world" << "";
    QTest::newRow("no port") << "vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.7#x" << "";
  }
  void refusals() {
    QFETCH(QString, link);
    QFETCH(QString, part);
    Result<QString> json = convertShareLinkToOutboundJson(*lib_, link);
    QVERIFY(!json);
    QVERIFY2(!json.errorMessage().isEmpty() && json.errorMessage() != "unknown error",
             qPrintable(json.errorMessage()));
    QVERIFY2(json.errorMessage().contains(part), qPrintable(json.errorMessage()));
  }
};

KH_CLIENT_TEST(LibVelaRealTest);

}  // namespace kh::client

#include "lib_vela_real_test.moc"
