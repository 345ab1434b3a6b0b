// TunnelEngine: what the connection service needs from the engine bridge. Every operation
// answers through its callback on the caller's event loop, exactly once; the service guards
// its own callbacks against arriving after it is gone or after a later attempt began.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "client/utils/result.h"

namespace kh::client {

class TunnelEngine {
 public:
  template <typename T>
  using Done = std::function<void(Result<T>)>;

  virtual ~TunnelEngine() = default;

  // Whether the platform lets this user start a tunnel (always on Linux).
  virtual void requestPermission(std::function<void(bool granted)> done) = 0;
  // Starts the tunnel from `document` (replacing a running one). True when the daemon answered
  // "connected"; an error carries the daemon's message or the transport failure.
  virtual void connect(const QString& document, bool killSwitch, const QString& splitMode,
                       const QStringList& packages, Done<bool> done) = 0;
  virtual void disconnect(Done<bool> done) = 0;
  // The daemon's "connected", or an error when the daemon could not be asked (not reachable,
  // no answer in time, an answer that is not JSON). A failed question is not a "no".
  virtual void queryConnected(Done<bool> done) = 0;
  virtual void setKillSwitch(bool enabled, Done<bool> done) = 0;
  // The daemon's outbound health list; empty on any failure.
  virtual void observatoryStatus(std::function<void(QList<QJsonObject>)> done) = 0;
  // A share link as an object with at least an "outbounds" array.
  virtual Result<QJsonObject> convertShareLink(const QString& link) = 0;
};

}  // namespace kh::client
