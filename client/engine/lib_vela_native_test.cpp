/*
 * Checks the library binding against stub libraries whose paths come in as KH_STUB_VELA macros.
 * Envelope decoding is tested on hand-made envelopes without loading anything; the other tests
 * open a library or fail to, and go through the same public calls as the client. Slots ending in
 * _data fill the table that Qt Test feeds, row by row, to the slot of the same name without that
 * ending. Results are flattened into "ok: ..." or "error: ..." strings, so one column can state
 * success and failure alike.
 */
#include "client/engine/lib_vela_native.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "client/testing/test_registry.h"

namespace kh::client {
namespace {

QString Envelope(const char* json) { return QString::fromLatin1(QByteArray(json).toBase64()); }

// "ok: <data as JSON>" or "error: <message>".
QString Describe(const Result<QJsonValue>& r) {
  if (!r) return "error: " + r.errorMessage();
  // The value is wrapped in an array because QJsonDocument holds only an object or array at the
  // top. Cutting the first and last byte removes the brackets: 17 becomes "[17]" and then "17". An
  // undefined value turns into null inside the array.
  QJsonArray wrap{*r};
  QByteArray json = QJsonDocument(wrap).toJson(QJsonDocument::Compact);
  return "ok: " + QString::fromUtf8(json.mid(1, json.size() - 2));
}

LibVelaNative OpenStub(const char* path = KH_STUB_VELA) {
  Result<LibVelaNative> lib = LibVelaNative::open(path);
  // QVERIFY returns from the function without a value, which this return type does not allow, so a
  // stub that cannot be opened ends the whole run.
  if (!lib) qFatal("stub library: %s", qPrintable(lib.errorMessage()));
  // The binding can be moved but not copied, so it has to be taken out of an rvalue Result.
  return std::move(lib).value();
}

}  // namespace

class LibVelaNativeTest : public QObject {
  Q_OBJECT

 private slots:
  void decodeEnvelope_data() {
    QTest::addColumn<QString>("envelope");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("object data") << Envelope(R"({"success":true,"data":{"a":1},"error":null})")
                                 << R"(ok: {"a":1})";
    QTest::newRow("number data") << Envelope(R"({"success":true,"data":17})") << "ok: 17";
    // Success without "data" is no error; the undefined value shows as null through the wrapping
    // in Describe.
    QTest::newRow("no data") << Envelope(R"({"success":true})") << "ok: null";
    QTest::newRow("failure with its text")
        << Envelope(R"({"success":false,"error":"bad link"})") << "error: bad link";
    QTest::newRow("failure without text") << Envelope(R"({"success":false})")
                                          << "error: unknown error";
    // Guards the strict comparison with the boolean true: a looser check would hand out the 1.
    QTest::newRow("success that is not a boolean")
        << Envelope(R"({"success":"true","data":1})") << "error: unknown error";
    QTest::newRow("not Base64") << "%%%" << "error: libVela answered with text that is not Base64";
    // Zero bytes are valid Base64, so this row covers the separate check for empty text.
    QTest::newRow("empty") << "" << "error: libVela answered with text that is not Base64";
    // The expected text stops where Qt's own parser message begins, so the suite does not depend
    // on its wording.
    QTest::newRow("not JSON") << Envelope("{nope") << "error: libVela answered with invalid JSON: ";
    QTest::newRow("not an object") << Envelope("[true]")
                                   << "error: libVela answered with JSON that is not an object";
  }
  void decodeEnvelope() {
    QFETCH(QString, envelope);
    QFETCH(QString, outcome);
    // Compared as a prefix because of the invalid JSON row; for the other rows, extra text at the
    // end would therefore go unnoticed.
    const QString got = Describe(LibVelaNative::decodeCallResponse(envelope));
    QVERIFY2(got.startsWith(outcome), qPrintable(got));
  }

  void openFailures_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    // The wording belongs to the system's loader, so only the path is expected to appear in it.
    QTest::newRow("no such file") << "/nonexistent/libVela.so" << "/nonexistent/libVela.so";
    QTest::newRow("missing export") << KH_STUB_VELA_WITHOUT_PING << "missing export CGoPing";
    QTest::newRow("no path") << "" << "libVela.so: no library path given";
  }
  void openFailures() {
    QFETCH(QString, path);
    QFETCH(QString, message);
    Result<LibVelaNative> lib = LibVelaNative::open(path);
    QVERIFY(!lib);
    QVERIFY2(lib.errorMessage().contains(message), qPrintable(lib.errorMessage()));
  }

  // Unlike a missing file, this one exists and is readable, and the loader rejects it for its
  // contents.
  void openNotALibrary() {
    QTemporaryDir dir;
    QFile fake(dir.filePath("libVela.so"));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    fake.write("not an ELF file");
    // Closing flushes the buffered bytes, so the loader sees the text and not an empty file.
    fake.close();
    Result<LibVelaNative> lib = LibVelaNative::open(fake.fileName());
    QVERIFY(!lib);
    QVERIFY2(lib.errorMessage().contains(fake.fileName()), qPrintable(lib.errorMessage()));
  }

  // Each outcome of the conversion export as the client sees it.
  void convert_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("outcome");
    // The stub picks its answer from the link, so each row reaches a different exit of the
    // conversion.
    QTest::newRow("library error") << "stub://fail" << "error: stub: cannot convert this link";
    QTest::newRow("error without text") << "stub://fail-silent" << "error: unknown error";
    // The null result is caught before any decoding, hence the export's name in the message.
    QTest::newRow("no buffer") << "stub://null"
                               << "error: CGoConvertShareLinksToVelaJson returned no result";
    QTest::newRow("not an envelope") << "stub://garbage"
                                     << "error: libVela answered with text that is not Base64";
    // The envelope itself is valid and successful here; only the type of its data is refused.
    QTest::newRow("data not an object")
        << "stub://array" << "error: libVela converted the link to something other than an object";
  }
  void convert() {
    QFETCH(QString, link);
    QFETCH(QString, outcome);
    LibVelaNative lib = OpenStub();
    Result<QString> json = convertShareLinkToOutboundJson(lib, link);
    const QString got = json ? "ok: " + *json : "error: " + json.errorMessage();
    QCOMPARE(got, outcome);
  }

  // A converted outbound keeps what it says about the server and loses the members the client
  // must not pass on, in whatever case they were written; the link crosses as UTF-8.
  void convertStripsMembers() {
    LibVelaNative lib = OpenStub();
    // The name after # is outside Latin-1, so a conversion through a narrower encoding would
    // damage it.
    const QString link = QStringLiteral("vless://id@h:443?security=reality#Сервер ✓");
    Result<QString> json = convertShareLinkToOutboundJson(lib, link);
    QVERIFY2(json.ok(), qPrintable(json.errorMessage()));
    const QJsonObject doc = QJsonDocument::fromJson(json->toUtf8()).object();
    // Members beside "outbounds" must survive the rewriting of the document.
    QCOMPARE(doc.value("remarks").toString(), "kept");
    const QJsonObject outbound = doc.value("outbounds").toArray().at(0).toObject();
    // The stub returns the link as the tag, so equality proves the text intact in both directions.
    QCOMPARE(outbound.value("tag").toString(), link);
    QVERIFY(!outbound.contains("sendThrough"));
    QVERIFY(!outbound.contains("SendThrough"));
    QCOMPARE(outbound.value("settings").toObject().value("port").toInt(), 443);
    const QJsonObject reality =
        outbound.value("streamSettings").toObject().value("realitySettings").toObject();
    // Comparing the whole object shows that nothing but the server name is left, whatever the
    // spelling of the removed members.
    QCOMPARE(reality, QJsonObject({{"serverName", "www.example.com"}}));
  }

  void otherExports() {
    LibVelaNative lib = OpenStub();
    Result<QString> version = velaVersionText(lib);
    QCOMPARE(version.ok() ? *version : version.errorMessage(), "stub-vela 1.0");
    Result<QString> ports = lib.getFreePorts(1);
    QVERIFY(ports.ok());
    // The stub answers with a fixed port, so the complete data can be compared.
    QCOMPARE(Describe(LibVelaNative::decodeCallResponse(*ports)), R"(ok: {"ports":[40123]})");

    // This library opens normally, with all four exports present; its failures appear only in the
    // envelopes.
    LibVelaNative failing = OpenStub(KH_STUB_VELA_FAILING);
    version = velaVersionText(failing);
    // No text in the envelope gives the fallback message, while the conversion below passes on the
    // library's own.
    QCOMPARE(version.errorMessage(), "unknown error");
    QCOMPARE(convertShareLinkToOutboundJson(failing, "vless://x").errorMessage(),
             "stub: conversion is broken");
  }

  // Handles are independent: closing one (as every measurement worker does) leaves the other
  // usable.
  void handlesAreIndependent() {
    LibVelaNative first = OpenStub();
    {
      LibVelaNative second = OpenStub();
      // Proves the second handle worked before it is closed at the end of this scope.
      QVERIFY(velaVersionText(second).ok());
    }
    // The first handle's entry point is called after the other's dlclose, so it must still lead to
    // mapped code.
    QCOMPARE(velaVersionText(first).value(), "stub-vela 1.0");
  }
};

KH_CLIENT_TEST(LibVelaNativeTest);

}  // namespace kh::client

#include "lib_vela_native_test.moc"
