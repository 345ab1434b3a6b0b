// VpnEngine: what the rest of the client uses to reach the tunnel. The real implementation is
// VpnclientLibvelaEngine (vpnclient_libvela_engine.h), which speaks to keelhaven_daemon over its
// control socket and to libVela.so; services take a VpnEngine in their constructors so that their
// tests can hand them a fake.
//
// Every operation is asynchronous: it returns at once and later calls `done` on the thread of
// `context`, through its event loop, never from inside the call itself. When `context` is
// destroyed first, `done` is not called. Failures arrive as error values whose message is the
// text the screens show as it stands.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

#include "client/models/enums.h"
#include "client/utils/result.h"

namespace kh::client {

template <typename T>
using EngineCallback = std::function<void(Result<T>)>;

// Calls `done` with `result` on the thread of `context` through its event loop, unless
// `context` is destroyed first. Implementations of VpnEngine (fakes included) deliver this way.
template <typename T>
void deliverLater(QObject* context, EngineCallback<T> done, Result<T> result) {
  if (!context || !done) return;
  QMetaObject::invokeMethod(
      context, [done = std::move(done), result = std::move(result)] { done(result); },
      Qt::QueuedConnection);
}

// The daemon's answer to "status": whether a tunnel is up and whether the kill switch is on.
struct DaemonStatus {
  bool connected = false;
  bool killSwitchEnabled = false;
  bool operator==(const DaemonStatus&) const = default;
};

class VpnEngine {
 public:
  virtual ~VpnEngine() = default;

  // Sends the configuration document (JSON text) to the daemon, which starts the tunnel; true
  // once the daemon answers "connected". A refusal fails with the daemon's message ("unknown
  // error" when it gives none); an unreachable daemon fails with a message that names the socket
  // path and the group its users must be in. The split-tunnel mode and application list are
  // accepted for the interface's sake and not used on this platform.
  virtual void connect(const QString& config, bool killSwitch, SplitMode splitMode,
                       const QStringList& packages, QObject* context,
                       EngineCallback<bool> done) = 0;
  // Asks the daemon to stop the tunnel; true when it answered "disconnected" and also when it
  // could not be reached (there is then no tunnel of ours to stop), false for any other answer.
  virtual void disconnect(QObject* context, EngineCallback<bool> done) = 0;
  // True exactly when the daemon answers that a tunnel is up; false on any failure.
  virtual void isConnected(QObject* context, EngineCallback<bool> done) = 0;
  // The daemon's state, with transport failures (daemon unreachable, no answer in time, an
  // answer that is not JSON) kept apart from an answer that says "not connected": a poll that
  // must not drop a live tunnel over one slow answer uses this instead of isConnected.
  virtual void queryStatus(QObject* context, EngineCallback<DaemonStatus> done) = 0;
  // Turns the kill switch on or off; true when the daemon answered "ok", otherwise fails with
  // its message ("unknown error" when it gives none).
  virtual void setKillSwitch(bool enabled, QObject* context, EngineCallback<bool> done) = 0;
  // The daemon's "observatoryStatus" list (objects with "outboundTag", "alive", "delayMs", ...);
  // empty when it has none and on any failure.
  virtual void getObservatoryStatus(QObject* context, EngineCallback<QList<QJsonObject>> done) = 0;
  // Always true: nothing has to be granted on this platform.
  virtual void requestPermission(QObject* context, EngineCallback<bool> done) = 0;
  // The proxy core's version text from the native library, empty when it reports none.
  virtual void getVersion(QObject* context, EngineCallback<QString> done) = 0;
  // The latency to the server of `config` (a share link, or a whole configuration document
  // starting with "{") in milliseconds, -1 when the measurement failed. Runs on a worker thread
  // with its own library handle; at most five measurements run at once, later ones wait.
  virtual void pingServer(const QString& config, QObject* context, EngineCallback<int> done) = 0;
  // The document that the native library makes of a share link: an object with an "outbounds"
  // array, stripped of what the client must not pass on ("sendThrough", REALITY "target" and
  // "dest"). Conversion failures carry the library's message.
  virtual void convertShareLinkToOutboundConfig(const QString& link, QObject* context,
                                                EngineCallback<QJsonObject> done) = 0;
};

}  // namespace kh::client
