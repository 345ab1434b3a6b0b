// SplitTunnelProvider: the split-tunnel mode and the applications it applies to, stored as
// "splitTunnelMode" (a SplitMode name) and "splitTunnelPackages" (a list of identifiers). The
// connection service passes both along with every connect.
#pragma once

#include <QObject>
#include <QStringList>

#include "client/models/enums.h"
#include "client/models/preference_store.h"

namespace kh::client {

class SplitTunnelProvider : public QObject {
  Q_OBJECT
  // "off", "bypass" or "only".
  Q_PROPERTY(QString mode READ modeName NOTIFY changed)
  Q_PROPERTY(QStringList enabledPackages READ enabledPackages NOTIFY changed)

 public:
  // Reads the stored values: an unknown mode name is `off`; a missing or unreadable list is
  // empty; an identifier listed twice counts once.
  explicit SplitTunnelProvider(PreferenceStore& store, QObject* parent = nullptr);

  SplitMode mode() const { return mode_; }
  QString modeName() const { return nameOf(mode_); }
  // The enabled identifiers, each once, in the order they were first stored.
  const QStringList& enabledPackages() const { return packages_; }

  StoreResult setMode(SplitMode mode);
  StoreResult setEnabledPackages(const QStringList& packages);

 signals:
  void changed();

 private:
  PreferenceStore& store_;
  SplitMode mode_ = SplitMode::off;
  QStringList packages_;
};

}  // namespace kh::client
