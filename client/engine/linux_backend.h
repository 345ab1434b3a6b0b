// LinuxBackend: the client of keelhaven_daemon and the owner of the application's libVela.so
// binding.
//
// Every daemon command opens a new connection to the control socket, writes one compact JSON
// object and a line feed, reads the first line of the answer as a JSON object and closes the
// connection; commands may overlap (a status poll runs while a connect is pending). No
// connection is kept between commands.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

#include "client/engine/engine.h"
#include "client/engine/latency_probe.h"
#include "client/engine/lib_vela_native.h"
#include "client/engine/route_binding.h"

namespace kh::client {

inline constexpr char kDaemonSocketPath[] = "/run/keelhaven/daemon.sock";

// How long each step may take. The defaults are the product's; tests shorten them.
struct DaemonTimeouts {
  std::chrono::milliseconds socketConnect{3000};
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds disconnect{10000};
  std::chrono::milliseconds status{3000};
  std::chrono::milliseconds setKillSwitch{10000};
  std::chrono::milliseconds observatoryStatus{10000};
};

struct LinuxBackendOptions {
  QString libraryPath;  // empty: libVelaSoPath()
  QString socketPath = QString::fromLatin1(kDaemonSocketPath);
  DaemonTimeouts timeouts;
  QString probeUrl = QString::fromLatin1(kDefaultLatencyProbeUrl);
  QString probeDocumentDir;  // empty: probeDocumentDir()
  ProgramRunner runProgram;  // empty: the system's
  int maxConcurrentPings = kMaxConcurrentLatencyProbes;
};

// The message of a daemon that cannot be reached, with the reason from the socket layer.
QString daemonUnreachableMessage(const QString& socketPath, const QString& underlyingError);

class LinuxBackend : public QObject {
  Q_OBJECT

 public:
  // Opens the library; fails with the loader's message when it cannot.
  static Result<std::unique_ptr<LinuxBackend>> create(LinuxBackendOptions options);
  ~LinuxBackend() override;

  const LinuxBackendOptions& options() const { return options_; }
  const LibVelaNative& library() const { return library_; }

  // One command and its answer, as described above. Connecting is given
  // `timeouts.socketConnect`; a failure there (no socket, permission denied, timeout) fails with
  // daemonUnreachableMessage. The first answer line must arrive within `timeout` of the command
  // being written; an answer that is not a JSON object, a connection closed before any answer,
  // or an answer longer than 16 MiB fails with a message that says so.
  void sendCommand(const QJsonObject& command, std::chrono::milliseconds timeout,
                   QObject* context, EngineCallback<QJsonObject> done);

  // The daemon's commands, with the timeouts and fallbacks described in engine.h.
  void connect(const QString& config, bool killSwitch, QObject* context, EngineCallback<bool> done);
  void disconnect(QObject* context, EngineCallback<bool> done);
  void isConnected(QObject* context, EngineCallback<bool> done);
  void queryStatus(QObject* context, EngineCallback<DaemonStatus> done);
  void setKillSwitch(bool enabled, QObject* context, EngineCallback<bool> done);
  void getObservatoryStatus(QObject* context, EngineCallback<QList<QJsonObject>> done);

  // Library calls made on the calling thread (they return within milliseconds).
  Result<QString> getVersion() const;
  Result<QString> convertShareLinkToOutboundJson(const QString& link) const;

  // A latency measurement on a worker (latency_probe.h); -1 on any failure.
  void pingServer(const QString& config, QObject* context, EngineCallback<int> done);
  // The request a measurement of `config` is run with.
  PingRequest pingRequest(const QString& config) const;
  LatencyWorkers& latencyWorkers() { return *workers_; }

 private:
  LinuxBackend(LinuxBackendOptions options, LibVelaNative library);

  LinuxBackendOptions options_;
  LibVelaNative library_;
  std::unique_ptr<LatencyWorkers> workers_;
};

}  // namespace kh::client
