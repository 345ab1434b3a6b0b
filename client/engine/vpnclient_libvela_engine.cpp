/*
 * Forwards the engine's operations to a LinuxBackend that is created on first need and then kept.
 * Where an operation needs it, backend() runs first: on failure done receives a ClientError by way
 * of deliverLater and nothing is forwarded, otherwise context and done go on to the backend call.
 * Permission requests are answered here without a backend, while the version and link conversion
 * are fetched synchronously and then delivered to the callback.
 */
#include "client/engine/vpnclient_libvela_engine.h"

#include <QJsonDocument>

#include "client/services/config_service.h"

namespace kh::client {

LinuxBackendOptions engineOptionsFromConfig(const ConfigService& config) {
  LinuxBackendOptions options;
  // An unset, empty or blank setting ends up as an empty string here, and the default probeUrl
  // then stays in place.
  const QString probe = config.value(QStringLiteral("LATENCY_PROBE_URL")).value_or(QString()).trimmed();
  if (!probe.isEmpty()) options.probeUrl = probe;
  return options;
}

VpnclientLibvelaEngine::VpnclientLibvelaEngine(LinuxBackendOptions options)
    : options_(std::move(options)) {}

VpnclientLibvelaEngine::~VpnclientLibvelaEngine() = default;

// The pointer stays owned by backend_, so callers must not delete it or use it after the engine is
// gone. A failed create leaves backend_ null, which is what lets the next call try again.
Result<LinuxBackend*> VpnclientLibvelaEngine::backend() {
  if (!backend_) {
    auto created = LinuxBackend::create(options_);
    if (!created) return ClientError{created.errorMessage()};
    backend_ = std::move(created).value();
  }
  return backend_.get();
}

// Each operation first makes sure the backend exists; when it cannot, the loader's message is
// the operation's result.
#define KH_WITH_BACKEND(T)                                                    \
  Result<LinuxBackend*> b = backend();                                        \
  if (!b) return deliverLater<T>(context, std::move(done), ClientError{b.errorMessage()})

// The split mode and the package list are unnamed and have no effect in this engine.
void VpnclientLibvelaEngine::connect(const QString& config, bool killSwitch, SplitMode,
                                     const QStringList&, QObject* context,
                                     EngineCallback<bool> done) {
  // The macro declares b in this scope and may return from the method, so it must stand as its own
  // statement before b is used. It moves done on the failing path alone, leaving it intact for the
  // call below.
  KH_WITH_BACKEND(bool);
  (*b)->connect(config, killSwitch, context, std::move(done));
}

void VpnclientLibvelaEngine::disconnect(QObject* context, EngineCallback<bool> done) {
  KH_WITH_BACKEND(bool);
  (*b)->disconnect(context, std::move(done));
}

void VpnclientLibvelaEngine::isConnected(QObject* context, EngineCallback<bool> done) {
  KH_WITH_BACKEND(bool);
  (*b)->isConnected(context, std::move(done));
}

void VpnclientLibvelaEngine::queryStatus(QObject* context, EngineCallback<DaemonStatus> done) {
  KH_WITH_BACKEND(DaemonStatus);
  (*b)->queryStatus(context, std::move(done));
}

void VpnclientLibvelaEngine::setKillSwitch(bool enabled, QObject* context,
                                           EngineCallback<bool> done) {
  KH_WITH_BACKEND(bool);
  (*b)->setKillSwitch(enabled, context, std::move(done));
}

void VpnclientLibvelaEngine::getObservatoryStatus(QObject* context,
                                                  EngineCallback<QList<QJsonObject>> done) {
  KH_WITH_BACKEND(QList<QJsonObject>);
  (*b)->getObservatoryStatus(context, std::move(done));
}

void VpnclientLibvelaEngine::requestPermission(QObject* context, EngineCallback<bool> done) {
  deliverLater<bool>(context, std::move(done), true);
}

void VpnclientLibvelaEngine::getVersion(QObject* context, EngineCallback<QString> done) {
  KH_WITH_BACKEND(QString);
  deliverLater(context, std::move(done), (*b)->getVersion());
}

void VpnclientLibvelaEngine::pingServer(const QString& config, QObject* context,
                                        EngineCallback<int> done) {
  KH_WITH_BACKEND(int);
  (*b)->pingServer(config, context, std::move(done));
}

void VpnclientLibvelaEngine::convertShareLinkToOutboundConfig(const QString& link,
                                                              QObject* context,
                                                              EngineCallback<QJsonObject> done) {
  KH_WITH_BACKEND(QJsonObject);
  // The backend hands back JSON text or an error at once; both outcomes still reach the caller
  // through deliverLater.
  Result<QString> json = (*b)->convertShareLinkToOutboundJson(link);
  if (!json) return deliverLater<QJsonObject>(context, std::move(done), ClientError{json.errorMessage()});
  // The text was written from an object a moment ago.
  deliverLater<QJsonObject>(context, std::move(done),
                            QJsonDocument::fromJson(json->toUtf8()).object());
}

#undef KH_WITH_BACKEND

}  // namespace kh::client
