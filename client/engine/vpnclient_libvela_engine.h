// VpnclientLibvelaEngine: the engine of the desktop client, on keelhaven_daemon and libVela.so.
//
// It holds one LinuxBackend for the whole run, created on first use. Creating it opens the
// library; when that fails, the operation fails with the loader's message and the next
// operation tries again (a library installed meanwhile is then found).
#pragma once

#include <memory>

#include "client/engine/engine.h"
#include "client/engine/linux_backend.h"

namespace kh::client {

class ConfigService;

// The backend options of the application: the library beside the program, the system's daemon
// socket, and the latency probe URL from LATENCY_PROBE_URL of the environment file when set.
LinuxBackendOptions engineOptionsFromConfig(const ConfigService& config);

class VpnclientLibvelaEngine : public VpnEngine {
 public:
  explicit VpnclientLibvelaEngine(LinuxBackendOptions options = {});
  ~VpnclientLibvelaEngine() override;

  void connect(const QString& config, bool killSwitch, SplitMode splitMode,
               const QStringList& packages, QObject* context, EngineCallback<bool> done) override;
  void disconnect(QObject* context, EngineCallback<bool> done) override;
  void isConnected(QObject* context, EngineCallback<bool> done) override;
  void queryStatus(QObject* context, EngineCallback<DaemonStatus> done) override;
  void setKillSwitch(bool enabled, QObject* context, EngineCallback<bool> done) override;
  void getObservatoryStatus(QObject* context, EngineCallback<QList<QJsonObject>> done) override;
  void requestPermission(QObject* context, EngineCallback<bool> done) override;
  void getVersion(QObject* context, EngineCallback<QString> done) override;
  void pingServer(const QString& config, QObject* context, EngineCallback<int> done) override;
  void convertShareLinkToOutboundConfig(const QString& link, QObject* context,
                                        EngineCallback<QJsonObject> done) override;

  // The backend, created now when it does not exist yet; the loader's message when the library
  // cannot be opened.
  Result<LinuxBackend*> backend();

 private:
  LinuxBackendOptions options_;
  std::unique_ptr<LinuxBackend> backend_;
};

}  // namespace kh::client
