// kh_engine_probe: one latency measurement through libVela.so, as the client makes it, from the
// network namespace the program is started in. For tests that measure servers behind a router.
//   kh_engine_probe LIBRARY URL CONFIG_FILE
// Prints the latency in milliseconds, or "error: " and the reason; exits 0 either way, 2 on bad
// arguments.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include "client/engine/latency_probe.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  QTextStream out(stdout);
  if (args.size() != 4) {
    out << "usage: kh_engine_probe LIBRARY URL CONFIG_FILE\n";
    return 2;
  }
  QFile config(args[3]);
  if (!config.open(QIODevice::ReadOnly)) {
    out << "error: " << config.errorString() << "\n";
    return 2;
  }
  kh::client::PingRequest request;
  request.libraryPath = args[1];
  request.libraryDir = QFileInfo(args[1]).absolutePath();
  request.probeUrl = args[2];
  request.config = QString::fromUtf8(config.readAll());
  kh::client::Result<int> ms = kh::client::runLatencyMeasurement(request);
  if (ms) {
    out << *ms << "\n";
  } else {
    out << "error: " << ms.errorMessage() << "\n";
  }
  return 0;
}
