/*
 * Drives the import sheet through its idle, fetching, success and error states against a
 * ProviderWorld, whose server answers the paths a test registers and whose provider receives the
 * result. A URL import finishes on the event loop, so those tests wait for the state to leave
 * "fetching", while a file import has its outcome when startImport() returns. The sheets that
 * import get a close delay of a few milliseconds, which lets closeRequested be observed, or its
 * absence confirmed, quickly.
 */
#include "client/viewmodels/import_sheet.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "client/testing/test_registry.h"
#include "client/viewmodels/viewmodel_test_fixture.h"

namespace kh::client {

using testing::ProviderWorld;
using testing::shareLink;

// Qt Test runs the private slots as test functions and feeds a slot from its _data namesake.
// Because Q_OBJECT stands in a source file, the .moc include at the end is required.
class ImportSheetTest : public QObject {
  Q_OBJECT

 private slots:
  void canImport_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("withFile");
    QTest::addColumn<bool>("enabled");
    // A picked file does not enable the button while the method is "url"; "file none" checks the
    // reverse with a typed URL.
    QTest::newRow("url empty") << "url" << "" << true << false;
    QTest::newRow("url blank") << "url" << " \n\t" << false << false;
    QTest::newRow("url typed") << "url" << " https://x.example/s " << false << true;
    QTest::newRow("file none") << "file" << "https://x.example/s" << false << false;
    QTest::newRow("file picked") << "file" << "" << true << true;
  }
  void canImport() {
    QFETCH(QString, method);
    QFETCH(QString, url);
    QFETCH(bool, withFile);
    QFETCH(bool, enabled);
    ProviderWorld w;
    SubscriptionImportSheet sheet(*w.provider);
    // The defaults are read before any setter runs, so they are checked again for each row.
    QCOMPARE(sheet.method(), QStringLiteral("url"));
    QCOMPARE(sheet.state(), QStringLiteral("idle"));
    QVERIFY(sheet.autoUpdate());
    sheet.setMethod(method);
    sheet.setUrlText(url);
    // The contents are empty on purpose: having picked a file is enough to enable the button.
    if (withFile) sheet.setPickedFile(QStringLiteral("subs.txt"), QByteArray());
    QCOMPARE(sheet.canImport(), enabled);
  }

  // Paste replaces the field's text; an empty clipboard leaves it.
  void pasteReplacesTheField() {
    ProviderWorld w;
    SubscriptionImportSheet sheet(*w.provider);
    sheet.setUrlText(QStringLiteral("typed"));
    sheet.paste(QString());
    QCOMPARE(sheet.urlText(), QStringLiteral("typed"));
    sheet.paste(QStringLiteral("vless://a@b:1#c"));
    QCOMPARE(sheet.urlText(), QStringLiteral("vless://a@b:1#c"));
  }

  // A URL import runs through fetching to success with the count and the trimmed name, and
  // asks to close the sheet once after the delay.
  void urlImportSucceedsAndCloses() {
    ProviderWorld w;
    w.server.answer("/sub", {.body = (shareLink("a.example", "A") + "\n" + shareLink("b.example", "B")).toUtf8()});
    SubscriptionImportSheet sheet(*w.provider, std::chrono::milliseconds(50));
    QSignalSpy closes(&sheet, &SubscriptionImportSheet::closeRequested);
    // The blanks around the address must not keep the fetch from reaching /sub.
    sheet.setUrlText("  " + w.server.url(QStringLiteral("/sub")).toString() + "\n");
    sheet.setDisplayName(QStringLiteral("  Work  "));
    sheet.setAutoUpdate(false);
    sheet.startImport();
    // The reply needs the event loop, which has not run since startImport() returned, so
    // "fetching" can be read here without a race.
    QCOMPARE(sheet.state(), QStringLiteral("fetching"));
    QVERIFY(!sheet.canImport());
    QVERIFY(QTest::qWaitFor([&] { return sheet.state() != QLatin1String("fetching"); }, 5000));
    QCOMPARE(sheet.state(), QStringLiteral("success"));
    QCOMPARE(sheet.importedCount(), 2);
    // The 50 ms delay has to outlast the polling of qWaitFor, or the request would already be
    // counted here.
    QCOMPARE(closes.count(), 0);
    QVERIFY(closes.wait(2000));
    // Waits for twice the delay so that a second request would show up in the count.
    QTest::qWait(100);
    QCOMPARE(closes.count(), 1);
    const QList<Subscription> subs = w.provider->subscriptions();
    QCOMPARE(subs.size(), 1);
    QCOMPARE(subs.front().name, QStringLiteral("Work"));
    QVERIFY(!subs.front().autoUpdate);
  }

  // An unreachable URL ends in the error state with the failure's text; the button is enabled
  // again and the sheet stays open.
  void unreachableUrlLeavesTheSheetOpen() {
    ProviderWorld w;
    SubscriptionImportSheet sheet(*w.provider, std::chrono::milliseconds(10));
    QSignalSpy closes(&sheet, &SubscriptionImportSheet::closeRequested);
    // No answer is registered for this path, and the server replies with 404.
    sheet.setUrlText(w.server.url(QStringLiteral("/missing")).toString());
    sheet.startImport();
    QVERIFY(QTest::qWaitFor([&] { return sheet.state() != QLatin1String("fetching"); }, 5000));
    QCOMPARE(sheet.state(), QStringLiteral("error"));
    QCOMPARE(sheet.errorText(), QStringLiteral("Exception: Failed to fetch subscription: HTTP 404"));
    QVERIFY(sheet.canImport());
    // Five times the close delay, long enough for a wrong request to arrive.
    QTest::qWait(50);
    QCOMPARE(closes.count(), 0);
    QVERIFY(w.provider->subscriptions().isEmpty());
  }

  // A picked file keeps its name and its text with invalid bytes replaced; a file that cannot
  // be read changes nothing; importing it adds a subscription without auto-update.
  void fileImport() {
    ProviderWorld w;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("servers.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The bytes FF and FE can never occur in UTF-8. They stand on a line of their own between two
    // links, and both links must still be imported.
    file.write(shareLink("a.example", "A").toUtf8() + "\n\xff\xfe\n" + shareLink("b.example", "B").toUtf8());
    file.close();

    SubscriptionImportSheet sheet(*w.provider, std::chrono::milliseconds(10));
    sheet.setMethod(QStringLiteral("file"));
    QVERIFY(!sheet.pickFile(dir.filePath(QStringLiteral("absent.txt"))));
    QVERIFY(!sheet.hasFile());
    QVERIFY(sheet.pickFile(path));
    QCOMPARE(sheet.pickedFileName(), QStringLiteral("servers.txt"));
    QVERIFY(sheet.canImport());
    QSignalSpy closes(&sheet, &SubscriptionImportSheet::closeRequested);
    sheet.startImport();
    QCOMPARE(sheet.state(), QStringLiteral("success"));
    QCOMPARE(sheet.importedCount(), 2);
    QVERIFY(closes.wait(2000));
    QCOMPARE(w.provider->subscriptions().size(), 1);
    // The sheet's auto-update setting starts as true and is not touched here, yet the stored
    // subscription has it off.
    QVERIFY(!w.provider->subscriptions().front().autoUpdate);

    // A file without servers fails with the parser's message.
    const QString empty = dir.filePath(QStringLiteral("empty.txt"));
    QFile e(empty);
    QVERIFY(e.open(QIODevice::WriteOnly));
    e.write("nothing here\n");
    e.close();
    // The same sheet is used again after its success, so a new pick must allow another import.
    QVERIFY(sheet.pickFile(empty));
    sheet.startImport();
    QCOMPARE(sheet.state(), QStringLiteral("error"));
    // Only the prefix is fixed, which leaves the parser's wording free to change.
    QVERIFY2(sheet.errorText().startsWith(QLatin1String("Exception: ")), qPrintable(sheet.errorText()));
    QCOMPARE(w.provider->subscriptions().size(), 1);
  }
};

}  // namespace kh::client

using kh::client::ImportSheetTest;
KH_CLIENT_TEST(ImportSheetTest);
#include "import_sheet_test.moc"
