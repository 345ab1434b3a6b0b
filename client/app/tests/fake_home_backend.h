// A HomeBackend whose state the tests set and whose calls they read.
#pragma once

#include <QStringList>

#include "client/app/connect_panel.h"

namespace kh::client::test {

// Setters that change what inputs() returns also emit changed(), which prompts observers to read
// it again. Writing `state` directly from C++ tells nobody. `calls` keeps the requests as short
// strings in call order, so a test can compare whole sequences.
class FakeHomeBackend : public HomeBackend {
  Q_OBJECT
  Q_PROPERTY(QStringList calls MEMBER calls)

 public:
  using HomeBackend::HomeBackend;

  PanelInputs state;
  QList<Server> candidateList;
  std::optional<QString> error;
  // What a connect answers; kept pending when `holdConnect` is set.
  bool connectSucceeds = false;
  bool holdConnect = false;
  // Filled by connectToCandidates() while `holdConnect` is set; the test calls it with the outcome
  // to finish the attempt.
  std::function<void(bool)> pendingConnect;
  QStringList calls;

  PanelInputs inputs() const override { return state; }
  std::optional<QString> lastError() const override { return error; }
  QList<Server> candidates() const override { return candidateList; }
  void connectToCandidates(QList<Server> servers, bool useSplitTunnel,
                           std::function<void(bool)> done) override {
    // Two servers without split tunnelling are recorded as "connect:2:nosplit".
    calls << QStringLiteral("connect:%1").arg(servers.size()) +
                 (useSplitTunnel ? QString() : QStringLiteral(":nosplit"));
    if (holdConnect) {
      pendingConnect = std::move(done);
      return;
    }
    // The error status is set and announced before `done` runs, so the callback already sees the
    // failed state. A success leaves the status to setStatus().
    if (!connectSucceeds) {
      state.status = ConnectionStatus::error;
      emit changed();
    }
    done(connectSucceeds);
  }
  void disconnect() override { calls << QStringLiteral("disconnect"); }
  void refreshPing(const QString& id) override { calls << QStringLiteral("ping:") + id; }
  void refreshAllPings() override { calls << QStringLiteral("pingAll"); }

  // For the QML tests.
  Q_INVOKABLE void reset() {
    state = {};
    candidateList.clear();
    error.reset();
    connectSucceeds = false;
    holdConnect = false;
    calls.clear();
    emit changed();
  }
  // An unknown name becomes disconnected. Leaving out `disconnecting` clears the flag from an
  // earlier call.
  Q_INVOKABLE void setStatus(const QString& name, bool disconnecting = false) {
    state.status = fromName<ConnectionStatus>(name).value_or(ConnectionStatus::disconnected);
    state.isDisconnecting = disconnecting;
    emit changed();
  }
  Q_INVOKABLE void setChecks(const QString& connectivity, const QString& dns, const QString& cert) {
    state.connectivity = fromName<ConnectivityStatus>(connectivity);
    state.dnsHealth = fromName<DnsHealthStatus>(dns);
    state.dnsCertificate = fromName<DnsCertCheckResult>(cert);
    emit changed();
  }
  Q_INVOKABLE void setBackend(const QString& tag, int delayMs) {
    state.activeBackend = QJsonObject{{"outboundTag", tag}, {"delayMs", delayMs}};
    emit changed();
  }
  // Ids count from zero: a count of 2 gives s0 and s1. `activeServersEmpty` follows the count, so
  // inputs() and candidates() agree.
  Q_INVOKABLE void setServers(int count, bool measuring) {
    candidateList.clear();
    for (int i = 0; i < count; ++i) {
      Server s;
      s.id = QStringLiteral("s%1").arg(i);
      s.displayName = QStringLiteral("Server %1").arg(i);
      s.config = QStringLiteral("vless://x@h%1:443").arg(i);
      candidateList << s;
    }
    state.activeServersEmpty = count == 0;
    state.measuringActiveSubscription = measuring;
    emit changed();
  }
  // Only prepares the failure and emits nothing; the next connect that is not held announces it,
  // with lastError() already set.
  Q_INVOKABLE void failConnectWith(const QString& message) {
    connectSucceeds = false;
    error = message;
  }
};

}  // namespace kh::client::test
