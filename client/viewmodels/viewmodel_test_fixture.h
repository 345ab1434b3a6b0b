// The world of the view-model tests: a real SubscriptionProvider over an in-memory store, the
// HTTP client, a loopback HTTP server for subscriptions and the country lookup, and a latency
// meter that answers from the event loop with the latency set for a config.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "client/models/stored_state.h"
#include "client/providers/subscription_provider.h"
#include "client/testing/http_responder.h"

namespace kh::client::testing {

class TableLatencyMeter : public LatencyMeter {
 public:
  void pingServer(const QString& config, std::function<void(int)> done) override {
    const int latency = latencies.value(config, -1);
    QTimer::singleShot(0, [latency, done = std::move(done)] { done(latency); });
  }
  QHash<QString, int> latencies;
};

// The values of one role of every row, as text.
inline QStringList column(const QAbstractListModel& model, int role) {
  QStringList out;
  for (int row = 0; row < model.rowCount(); ++row) {
    out.append(model.data(model.index(row), role).toString());
  }
  return out;
}

inline QString shareLink(const QString& host, const QString& name) {
  return QStringLiteral("vless://0b4a7e52-5b0e-4b57-9c0a-6f1f3f1f0a11@%1:443?security=tls#%2")
      .arg(host, name);
}

inline Server makeServer(const QString& subId, int position, const QString& name, int pingMs = -1,
                         const QString& config = {}, const QString& flagCode = {}) {
  return Server{.id = subId + "_" + QString::number(position),
                .displayName = name,
                .flagCode = flagCode,
                .pingMs = pingMs,
                .subscriptionId = subId,
                .config = config.isEmpty() ? shareLink(QStringLiteral("h%1.example").arg(position), name)
                                           : config};
}

struct ProviderWorld {
  // `subscriptions` are stored with `activeIndex` active (none when negative).
  explicit ProviderWorld(const QList<Subscription>& subscriptions = {}, int activeIndex = 0) {
    options.fetchTimeout = std::chrono::milliseconds(2000);
    options.countryLookupTimeout = std::chrono::milliseconds(500);
    options.geolocationService = server.url(QStringLiteral("/geo"));
    options.autoUpdatePeriod = std::chrono::milliseconds(0);
    start(subscriptions, activeIndex);
  }

  // Stores these subscriptions and starts a new provider over them, as at the next start of the
  // application; for subscriptions whose URLs name the local server.
  void start(const QList<Subscription>& subscriptions, int activeIndex = 0) {
    provider.reset();
    StoredSubscriptionState state;
    state.subscriptions = subscriptions;
    if (activeIndex >= 0 && activeIndex < subscriptions.size()) {
      state.activeId = subscriptions[activeIndex].id;
    }
    (void)writeSubscriptionState(store, state);
    provider = std::make_unique<SubscriptionProvider>(store, http, meter, options);
    // The stored state is announced from the event loop.
    QTest::qWait(0);
  }

  InMemoryPreferenceStore store;
  QNetworkAccessManager http;
  HttpResponder server;
  TableLatencyMeter meter;
  SubscriptionProviderOptions options;
  std::unique_ptr<SubscriptionProvider> provider;
};

}  // namespace kh::client::testing
