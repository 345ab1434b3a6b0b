/*
 * Merges two sources into one backend: server data and ping requests go to the subscription
 * provider, while connection state, connect and disconnect go through hooks that are tested before
 * use, as they may be empty. Provider changes are passed on as this object's own signal, so a
 * listener needs to watch only one. The provider is held by reference and must outlive this
 * object.
 */
#include "client/app/home_backend.h"

#include "client/providers/subscription_provider.h"
#include "client/services/connect_orchestrator.h"

namespace kh::client {

ProviderHomeBackend::ProviderHomeBackend(SubscriptionProvider& subscriptions,
                                         ConnectionHooks hooks, QObject* parent)
    : HomeBackend(parent), subscriptions_(subscriptions), hooks_(std::move(hooks)) {
  connect(&subscriptions_, &SubscriptionProvider::changed, this, &HomeBackend::changed);
}

PanelInputs ProviderHomeBackend::inputs() const {
  PanelInputs in;
  if (hooks_.read) hooks_.read(in);
  // Set after the hook has run, so the provider's values win if the hook wrote these fields too.
  in.measuringActiveSubscription = subscriptions_.isMeasuringActiveSubscription();
  in.activeServersEmpty = subscriptions_.servers().isEmpty();
  in.selectedServer = subscriptions_.selectedServer();
  return in;
}

std::optional<QString> ProviderHomeBackend::lastError() const {
  // Once this hook is set, own_error_ is no longer read.
  if (hooks_.lastError) return hooks_.lastError();
  return own_error_;
}

QList<Server> ProviderHomeBackend::candidates() const {
  return connect_orchestrator::candidateServersFor(subscriptions_);
}

void ProviderHomeBackend::connectToCandidates(QList<Server> candidates, bool useSplitTunnel,
                                              std::function<void(bool)> done) {
  if (hooks_.connectToCandidates) {
    hooks_.connectToCandidates(std::move(candidates), useSplitTunnel, std::move(done));
    return;
  }
  // The error is stored before the signal and the callback, so a caller that asks lastError() from
  // either one finds it. Here done runs before this method returns, and it must be callable.
  own_error_ = QString::fromLatin1(kNoConnectionService);
  emit changed();
  done(false);
}

void ProviderHomeBackend::disconnect() {
  if (hooks_.disconnect) hooks_.disconnect();
}

void ProviderHomeBackend::refreshPing(const QString& serverId) { subscriptions_.refreshPing(serverId); }

void ProviderHomeBackend::refreshAllPings() { subscriptions_.refreshAllPings(); }

}  // namespace kh::client
