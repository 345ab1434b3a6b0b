// SubscriptionProvider: the user's subscriptions and everything attached to them — the active
// subscription, the selected server and the selection mode of each subscription, latency and
// country of the servers, imports from a URL, share links or a file, manual and periodic
// refreshes, and deletion. One long-lived object on the UI thread; every change emits
// changed() and, where the change is stored, rewrites the subscription keys as one write.
//
// Asynchronous operations report through a callback that runs later from the UI thread's event
// loop, never inside the call itself, and never after the provider is destroyed or disposed.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/models/enums.h"
#include "client/models/parsed_subscription.h"
#include "client/models/preference_store.h"
#include "client/models/subscription.h"
#include "client/models/subscription_id.h"
#include "client/utils/result.h"

class QNetworkAccessManager;

namespace kh::client {

// Measures the latency of one server config. In the application this is the engine's
// measurement worker; tests give a fake.
class LatencyMeter {
 public:
  virtual ~LatencyMeter() = default;
  // Calls `done` once, on the calling thread, with the latency in milliseconds or a negative
  // number when the measurement failed.
  virtual void pingServer(const QString& config, std::function<void(int)> done) = 0;
};

inline constexpr char kInvalidSubscriptionUrl[] = "Invalid subscription URL";
// Followed by the status code.
inline constexpr char kFetchFailedHttp[] = "Failed to fetch subscription: HTTP ";

struct SubscriptionProviderOptions {
  // For the whole response, from sending the request to its last byte.
  std::chrono::milliseconds fetchTimeout{15'000};
  // Larger bodies are refused: a subscription is a list of servers, not a download.
  qint64 maxSubscriptionBytes = 16 * 1024 * 1024;
  std::chrono::milliseconds countryLookupTimeout{5'000};
  // The IP-geolocation service; asked GET <service>/<host>?fields=success,country_code.
  QUrl geolocationService{QStringLiteral("https://ipwho.is")};
  int measurementConcurrency = 5;
  // How often the due subscriptions are looked for. Zero: no timer (tests call
  // runAutoUpdate()).
  std::chrono::milliseconds autoUpdatePeriod{900'000};
  // Local time now; the wall clock when empty.
  std::function<QDateTime()> now{};
  // Microseconds since the epoch, for new subscription ids; the wall clock when empty.
  SubscriptionIdSource::Clock idClock{};
};

// Whether `subscription` is due for the periodic refresh at `now`: it allows it, and it was
// never refreshed or at least its own interval (else `globalIntervalHours`) whole hours ago.
bool isDueForAutoUpdate(const Subscription& subscription, const QDateTime& now,
                        int globalIntervalHours);

// The URL to open for a support or web-page link that came from a subscription's headers:
// only http, https and tg links are opened; anything else (file:, javascript:, a bare path)
// gives absent.
std::optional<QUrl> openableSubscriptionLink(const std::optional<QString>& link);

// The server in `servers` that continues `previous` after a refresh: the first with the same
// config text, else the first with the same name; absent when none.
std::optional<Server> followServer(const Server& previous, const QList<Server>& servers);

class SubscriptionProvider : public QObject {
  Q_OBJECT
  // The screens' simple values; the lists reach them through models built on the views below.
  Q_PROPERTY(QString activeId READ activeIdText NOTIFY changed)
  Q_PROPERTY(QString selectionMode READ selectionModeName NOTIFY changed)
  Q_PROPERTY(bool activeSubscriptionHasRoutedJson READ activeSubscriptionHasRoutedJson NOTIFY changed)
  Q_PROPERTY(bool isMeasuringActiveSubscription READ isMeasuringActiveSubscription NOTIFY changed)
  Q_PROPERTY(int globalUpdateIntervalHours READ globalUpdateIntervalHours NOTIFY changed)

 public:
  // The number of servers of the imported or refreshed subscription, or the error to show.
  using CountCallback = std::function<void(Result<int>)>;

  // Reads the stored state at once and announces it with one changed() from the event loop;
  // starts the auto-update timer. `store`, `http` and `meter` must outlive the provider.
  SubscriptionProvider(PreferenceStore& store, QNetworkAccessManager& http, LatencyMeter& meter,
                       SubscriptionProviderOptions options = {}, QObject* parent = nullptr);
  ~SubscriptionProvider() override;

  // Views.
  QList<Subscription> subscriptions() const { return subscriptions_; }
  std::optional<QString> activeId() const { return active_id_; }
  // The subscription named by the active id, else the first; absent when there is none.
  std::optional<Subscription> activeSubscription() const;
  // The active subscription's usable servers in document order; sorted by latency (measured,
  // then unmeasured, then failed) unless the selection mode is `routing`.
  QList<Server> servers() const;
  // The selection of the subscription named by the active id.
  std::optional<QString> selectedServerId() const;
  // The first server of any subscription whose id is selectedServerId().
  std::optional<Server> selectedServer() const;
  // `fastest` when there is no active id or the active subscription has no routed config;
  // otherwise the stored mode, `routing` by default.
  ServerSelectionMode selectionMode() const;
  bool activeSubscriptionHasRoutedJson() const;
  bool isMeasuringActiveSubscription() const;
  bool isMeasuring(const QString& subscriptionId) const;
  bool isRefreshing(const QString& subscriptionId) const;
  int globalUpdateIntervalHours() const { return global_update_interval_hours_; }
  // Empty when there is no active id.
  QString activeIdText() const { return active_id_.value_or(QString()); }
  QString selectionModeName() const { return nameOf(selectionMode()); }

  // Operations.
  // Fetches `input` (an http or https URL, or share links one per line), adds the subscription
  // and makes it active, then measures its servers in the background.
  void importFromUrl(const QString& input, const QString& name, bool autoUpdate,
                     CountCallback done);
  // Parses file content and adds it as a subscription without URL and without auto-update.
  Result<int> importFromFile(const QString& content, const QString& name);
  // Fetches the subscription's URL again and replaces its servers and header fields. Gives 0
  // for an unknown id or one removed meanwhile. The selection follows its server by config
  // text, else by name, and is cleared when the server is gone.
  void refreshSubscription(const QString& id, CountCallback done);
  void removeSubscription(const QString& id);
  void setActive(const QString& id);
  // Selects (or, with absent, clears) the server of the subscription named by the active id.
  void selectServer(const std::optional<QString>& serverId);
  void setSelectionMode(ServerSelectionMode mode);
  // Measures one server, or all servers, of the subscription named by the active id.
  void refreshPing(const QString& serverId);
  void refreshAllPings();
  void setGlobalUpdateIntervalHours(int hours);
  // Stops the auto-update timer and abandons pending fetches and lookups; their callbacks do
  // not run.
  void dispose();

  // Refreshes the due subscriptions one after the other in list order, ignoring failures;
  // `done` runs after the last. The timer calls it every period.
  void runAutoUpdate(std::function<void()> done = {});

 signals:
  void changed();

 private:
  struct Measurement;

  void fetchSubscription(const QString& input, const QString& subscriptionId,
                         std::function<void(Result<ParsedSubscription>)> done);
  // Runs `done` with `result` from the event loop.
  template <typename T>
  void deliverLater(std::function<void(Result<T>)> done, Result<T> result);
  const Subscription* findSubscription(const QString& id) const;
  std::optional<QString> storedSelection(const QString& subscriptionId) const;
  void addImported(Subscription subscription);
  void persist();
  void refreshServerMetadata(const QString& subscriptionId,
                             std::optional<QStringList> onlyServerIds = std::nullopt);
  void measureNext(const std::shared_ptr<Measurement>& run);
  void applyMeasurement(const QString& subscriptionId, const QString& serverId,
                        const QString& config, const QString& flagCode, int pingMs);
  void lookupCountryCode(const QString& host, std::function<void(QString)> done);
  void runDue(QStringList ids, std::function<void()> done);
  QDateTime now() const;

  PreferenceStore& store_;
  QNetworkAccessManager& http_;
  LatencyMeter& meter_;
  SubscriptionProviderOptions options_;
  SubscriptionIdSource ids_;

  QList<Subscription> subscriptions_;
  std::optional<QString> active_id_;
  QMap<QString, std::optional<QString>> selected_server_by_sub_;
  QMap<QString, ServerSelectionMode> selection_mode_by_sub_;
  int global_update_interval_hours_ = 24;
  // Subscription id -> how many measurement runs are under way.
  QHash<QString, int> measuring_;
  // Subscription id -> how many refreshes are under way (a manual and a periodic one may meet).
  QHash<QString, int> refreshing_;
  // Host -> two-letter code; kept for the run only.
  QHash<QString, QString> country_cache_;
  // Host -> callbacks waiting for a lookup already on its way.
  QHash<QString, QList<std::function<void(QString)>>> country_waiting_;
  QTimer auto_update_timer_;
  // A periodic refresh is under way; a tick that comes meanwhile is skipped.
  bool auto_updating_ = false;
  // Set by dispose(): late completions of earlier work do nothing.
  bool disposed_ = false;
};

}  // namespace kh::client
