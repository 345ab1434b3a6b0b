// ProviderHomeBackend: the home screen's and the tray's HomeBackend on the real subscription
// provider, with the connection side given as a ConnectionHooks object. The application fills
// the hooks from the connection service; without them the tunnel reads as disconnected and a
// connect fails with kNoConnectionService.
#pragma once

#include <functional>

#include "client/app/connect_panel.h"

namespace kh::client {

class SubscriptionProvider;

inline constexpr char kNoConnectionService[] = "The connection service is not available";

struct ConnectionHooks {
  // Fills the connection fields of PanelInputs (status, time, checks, backend, rates).
  std::function<void(PanelInputs&)> read;
  std::function<std::optional<QString>()> lastError;
  // candidates, split tunnel on/off, done
  std::function<void(QList<Server>, bool, std::function<void(bool)>)> connectToCandidates;
  std::function<void()> disconnect;
  // The connection service's change signal is connected by whoever fills the hooks, through
  // ProviderHomeBackend::changed.
};

class ProviderHomeBackend : public HomeBackend {
  Q_OBJECT
 public:
  ProviderHomeBackend(SubscriptionProvider& subscriptions, ConnectionHooks hooks,
                      QObject* parent = nullptr);

  PanelInputs inputs() const override;
  std::optional<QString> lastError() const override;
  QList<Server> candidates() const override;
  void connectToCandidates(QList<Server> candidates, bool useSplitTunnel,
                           std::function<void(bool)> done) override;
  void disconnect() override;
  void refreshPing(const QString& serverId) override;
  void refreshAllPings() override;

 private:
  SubscriptionProvider& subscriptions_;
  ConnectionHooks hooks_;
  std::optional<QString> own_error_;
};

}  // namespace kh::client
