/*
 * Holds the subscriptions in memory, reads them from the preference store at construction and
 * writes them back after changes. Imports from a URL and refreshes go through fetchSubscription,
 * which turns share links or a downloaded body into a ParsedSubscription; the caller then updates
 * the list, emits changed(), persists and starts a measurement run. A run is a small set of
 * callback chains that take servers from one shared cursor, ping them, look up a country where
 * needed and store the result. Late completions check disposed_ and find their subscription again
 * by id, because the list may have changed while they waited.
 */
#include "client/providers/subscription_provider.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>

#include "client/models/stored_state.h"
#include "client/utils/http_get.h"
#include "client/utils/subscription_parser.h"
#include "client/utils/text_decoding.h"

namespace kh::client {
namespace {

// Upper limit for the body of a country lookup, separate from the much larger limit for
// subscription bodies.
constexpr qint64 kMaxGeolocationBytes = 64 * 1024;

// The comparison is case-sensitive and looks at the very start of the text, so callers trim it
// first.
bool startsWithShareLink(const QString& text) {
  return std::any_of(shareLinkPrefixes().begin(), shareLinkPrefixes().end(),
                     [&text](const QString& prefix) { return text.startsWith(prefix); });
}

// Sort key of the fastest-first order: measured latencies, then unmeasured, then failed.
qint64 latencyKey(int pingMs) {
  // The shift is done in 64 bits because 1 << 31 does not fit a signed int. A ping of 80 gives key
  // 80, an unmeasured server 1073741824 and a failed one 2147483648, so the three groups stay
  // apart.
  if (pingMs == Server::kNotMeasured) return qint64(1) << 30;
  if (pingMs == Server::kMeasurementFailed) return qint64(1) << 31;
  return pingMs;
}

// The host a share link connects to, when it is a plain address or DNS name. A VMess link
// carries its address inside Base64 JSON together with the user's id; only the "add" member is
// taken, so that no credential ever reaches the geolocation service.
QString shareLinkHost(const QString& config) {
  const QString trimmed = config.trimmed();
  QString host;
  if (trimmed.startsWith(QLatin1String("vmess://"))) {
    const std::optional<QString> json = tryDecodeBase64(trimmed.mid(8));
    if (!json) return {};
    // Invalid JSON or a missing "add" gives an empty host here, which the name check below turns
    // into an empty result.
    host = QJsonDocument::fromJson(json->toUtf8()).object().value(QLatin1String("add")).toString();
  } else {
    host = QUrl(trimmed).host();
  }
  // The host becomes part of a request path in lookupCountryCode, so text that is neither an
  // address nor a plain name is refused. "a.example." passes, while "a/b" and an empty string do
  // not.
  if (QHostAddress(host).isNull()) {
    static const QRegularExpression kDnsName(QStringLiteral("^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*\\.?$"));
    if (!kDnsName.match(host).hasMatch()) return {};
  }
  return host;
}

// A new subscription from its parsed document: the name given, else the profile title, else
// "Subscription".
Subscription newSubscription(const QString& id, const QString& name, const ParsedSubscription& parsed,
                             const QDateTime& now) {
  Subscription s;
  s.id = id;
  // An empty profile title counts as none: the next line then puts in the fixed name.
  s.name = !name.isEmpty() ? name : parsed.profileTitle.value_or(QString());
  if (s.name.isEmpty()) s.name = QStringLiteral("Subscription");
  s.expiry = parsed.expiry.value_or(QString::fromLatin1(Subscription::kUnknownExpiry));
  s.servers = parsed.servers;
  s.supportUrl = parsed.supportUrl;
  s.webPageUrl = parsed.webPageUrl;
  s.announce = parsed.announce;
  s.updateIntervalHours = parsed.updateIntervalHours;
  s.lastRefreshedAt = now;
  return s;
}

}  // namespace

bool isDueForAutoUpdate(const Subscription& subscription, const QDateTime& now,
                        int globalIntervalHours) {
  if (!subscription.autoUpdate) return false;
  // A subscription that was never refreshed is due at once, whatever its interval.
  if (!subscription.lastRefreshedAt) return true;
  const qint64 seconds = subscription.lastRefreshedAt->secsTo(now);
  // Whole hours are rounded down, also below zero, which happens when the clock was set back.
  // 86399 s gives 23, so a 24-hour interval is not yet reached; -1 s gives -1 where plain division
  // would give 0 and make an interval of 0 due.
  const qint64 wholeHours = seconds >= 0 ? seconds / 3600 : -((-seconds + 3599) / 3600);
  return wholeHours >= subscription.updateIntervalHours.value_or(globalIntervalHours);
}

std::optional<QUrl> openableSubscriptionLink(const std::optional<QString>& link) {
  if (!link) return std::nullopt;
  // Strict parsing rejects malformed text instead of repairing it, so only a link that is valid as
  // written gets to the scheme checks.
  const QUrl url(link->trimmed(), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  if (isHttpUrl(url)) return url;
  if (url.scheme().compare(QLatin1String("tg"), Qt::CaseInsensitive) == 0) return url;
  return std::nullopt;
}

std::optional<Server> followServer(const Server& previous, const QList<Server>& servers) {
  // All configs are compared before any name. If the old config now sits at the end of the list
  // and another server at the front has the old name, the one with the config wins.
  for (const Server& server : servers) {
    if (server.config == previous.config) return server;
  }
  for (const Server& server : servers) {
    if (server.displayName == previous.displayName) return server;
  }
  return std::nullopt;
}

// One measurement run over a snapshot of servers, shared by its workers.
struct SubscriptionProvider::Measurement {
  struct Item {
    QString serverId;
    // The config the server had when the run started; a result is applied only to a server
    // that still has it.
    QString config;
  };
  QString subscriptionId;
  QList<Item> items;
  // Index of the next item to hand out. The workers share it, so each item is taken by one worker.
  qsizetype next = 0;
  // Workers that have not yet run out of items; the one that brings this to zero closes the run.
  int runningWorkers = 0;
};

SubscriptionProvider::SubscriptionProvider(PreferenceStore& store, QNetworkAccessManager& http,
                                           LatencyMeter& meter,
                                           SubscriptionProviderOptions options, QObject* parent)
    : QObject(parent),
      store_(store),
      http_(http),
      meter_(meter),
      options_(std::move(options)),
      ids_(options_.idClock) {
  StoredSubscriptionState state = readSubscriptionState(store_);
  subscriptions_ = std::move(state.subscriptions);
  active_id_ = std::move(state.activeId);
  selected_server_by_sub_ = std::move(state.selectedServerBySub);
  selection_mode_by_sub_ = std::move(state.selectionModeBySub);
  global_update_interval_hours_ = state.globalUpdateIntervalHours;
  // The zero-delay timer fires from the event loop, so listeners connected right after
  // construction still get this first signal.
  QTimer::singleShot(0, this, [this] {
    if (!disposed_) emit changed();
  });

  if (options_.autoUpdatePeriod.count() > 0) {
    auto_update_timer_.setInterval(options_.autoUpdatePeriod);
    connect(&auto_update_timer_, &QTimer::timeout, this, [this] { runAutoUpdate(); });
    auto_update_timer_.start();
  }
}

SubscriptionProvider::~SubscriptionProvider() { disposed_ = true; }

// ---- Views

const Subscription* SubscriptionProvider::findSubscription(const QString& id) const {
  // The result points into subscriptions_, so a change to that list can invalidate it. Code that
  // waits for a callback keeps the id and searches again.
  for (const Subscription& s : subscriptions_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::optional<Subscription> SubscriptionProvider::activeSubscription() const {
  if (active_id_) {
    if (const Subscription* s = findSubscription(*active_id_)) return *s;
  }
  // An active id that names no subscription falls through to the first one in the list.
  if (subscriptions_.isEmpty()) return std::nullopt;
  return subscriptions_.front();
}

QList<Server> SubscriptionProvider::servers() const {
  const std::optional<Subscription> active = activeSubscription();
  if (!active) return {};
  QList<Server> usable;
  for (const Server& server : active->servers) {
    if (isSupportedConfig(server.config)) usable.append(server);
  }
  if (selectionMode() != ServerSelectionMode::routing) {
    // The sort is stable, so servers with equal keys, such as all the unmeasured ones, keep their
    // document order.
    std::stable_sort(usable.begin(), usable.end(), [](const Server& a, const Server& b) {
      return latencyKey(a.pingMs) < latencyKey(b.pingMs);
    });
  }
  return usable;
}

std::optional<QString> SubscriptionProvider::storedSelection(const QString& subscriptionId) const {
  // A subscription without an entry and one whose selection was cleared both read as absent.
  return selected_server_by_sub_.value(subscriptionId, std::nullopt);
}

std::optional<QString> SubscriptionProvider::selectedServerId() const {
  if (!active_id_) return std::nullopt;
  return storedSelection(*active_id_);
}

std::optional<Server> SubscriptionProvider::selectedServer() const {
  const std::optional<QString> id = selectedServerId();
  if (!id) return std::nullopt;
  for (const Subscription& s : subscriptions_) {
    for (const Server& server : s.servers) {
      if (server.id == *id) return server;
    }
  }
  return std::nullopt;
}

ServerSelectionMode SubscriptionProvider::selectionMode() const {
  // The stored mode stays in the map while no routed config is present, and applies again once a
  // refresh brings one back.
  if (!active_id_ || !activeSubscriptionHasRoutedJson()) return ServerSelectionMode::fastest;
  return selection_mode_by_sub_.value(*active_id_, ServerSelectionMode::routing);
}

bool SubscriptionProvider::activeSubscriptionHasRoutedJson() const {
  if (!active_id_) return false;
  const Subscription* s = findSubscription(*active_id_);
  return s && std::any_of(s->servers.begin(), s->servers.end(), [](const Server& server) {
           return isRoutedJsonConfig(server.config);
         });
}

bool SubscriptionProvider::isMeasuringActiveSubscription() const {
  return active_id_ && isMeasuring(*active_id_);
}

bool SubscriptionProvider::isMeasuring(const QString& subscriptionId) const {
  // A missing entry reads as 0, which is why finished runs can simply be removed from the hash.
  return measuring_.value(subscriptionId) > 0;
}

bool SubscriptionProvider::isRefreshing(const QString& subscriptionId) const {
  return refreshing_.value(subscriptionId) > 0;
}

// ---- Imports, refresh, removal

template <typename T>
void SubscriptionProvider::deliverLater(std::function<void(Result<T>)> done, Result<T> result) {
  // The queued call keeps the promise that callbacks run after the starting call has returned,
  // even when the result is already known. With this object as context, Qt drops the call if the
  // provider is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this, done = std::move(done), result = std::move(result)] {
        // dispose() may have been called between queueing and delivery.
        if (!disposed_) done(result);
      },
      Qt::QueuedConnection);
}

void SubscriptionProvider::fetchSubscription(
    const QString& input, const QString& subscriptionId,
    std::function<void(Result<ParsedSubscription>)> done) {
  const QString trimmed = input.trimmed();
  if (startsWithShareLink(trimmed)) {
    // Share links are parsed on the spot without a request. They come without response headers,
    // which a downloaded body passes to the parser as well.
    deliverLater(std::move(done), parseSubscriptionBody(trimmed, subscriptionId));
    return;
  }
  // Only http and https: the network stack would also read file: and qrc: URLs.
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!isHttpUrl(url)) {
    deliverLater(std::move(done),
                 Result<ParsedSubscription>(ClientError{QString::fromLatin1(kInvalidSubscriptionUrl)}));
    return;
  }
  HttpGetOptions get;
  get.timeout = options_.fetchTimeout;
  get.maxBodyBytes = options_.maxSubscriptionBytes;
  httpGet(http_, url, get, this,
          [subscriptionId, done = std::move(done)](Result<HttpResponse> response) {
            if (!response) {
              done(ClientError{response.errorMessage()});
              return;
            }
            // Any status other than 200 is an error, and its body is not parsed. A 404 gives the
            // message "Failed to fetch subscription: HTTP 404".
            if (response->status != 200) {
              done(ClientError{QString::fromLatin1(kFetchFailedHttp) +
                               QString::number(response->status)});
              return;
            }
            const QString body = QString::fromUtf8(response->body).trimmed();
            done(parseSubscriptionBody(body, subscriptionId, response->headers));
          });
}

void SubscriptionProvider::importFromUrl(const QString& input, const QString& name,
                                         bool autoUpdate, CountCallback done) {
  // The id is chosen before the fetch because parsing needs it; the ids in use are passed along so
  // that the new one differs from them.
  QSet<QString> taken;
  for (const Subscription& s : subscriptions_) taken.insert(s.id);
  const QString id = ids_.next(taken);
  fetchSubscription(input, id, [this, id, input, name, autoUpdate,
                                done = std::move(done)](Result<ParsedSubscription> parsed) {
    if (disposed_) return;
    if (!parsed) {
      done(ClientError{parsed.errorMessage()});
      return;
    }
    Subscription s = newSubscription(id, name, *parsed, now());
    // The input is kept as given, share links included, because refreshSubscription sends this
    // field through fetchSubscription again.
    s.url = input;
    s.autoUpdate = autoUpdate;
    // Counted before the move below, which leaves the local subscription without dependable
    // contents.
    const int count = static_cast<int>(s.servers.size());
    addImported(std::move(s));
    done(count);
  });
}

Result<int> SubscriptionProvider::importFromFile(const QString& content, const QString& name) {
  QSet<QString> taken;
  for (const Subscription& s : subscriptions_) taken.insert(s.id);
  const QString id = ids_.next(taken);
  Result<ParsedSubscription> parsed = parseSubscriptionBody(content, id);
  if (!parsed) return ClientError{parsed.errorMessage()};
  // Parsed without headers: only the servers come from the file.
  Subscription s = newSubscription(id, name, *parsed, now());
  // There is no URL to fetch again, so the periodic refresh must leave this subscription out.
  s.autoUpdate = false;
  const int count = static_cast<int>(s.servers.size());
  addImported(std::move(s));
  return count;
}

void SubscriptionProvider::addImported(Subscription subscription) {
  // Copied first, since the subscription is moved into the list on the next line.
  const QString id = subscription.id;
  subscriptions_.append(std::move(subscription));
  active_id_ = id;
  emit changed();
  persist();
  refreshServerMetadata(id);
}

void SubscriptionProvider::refreshSubscription(const QString& id, CountCallback done) {
  const Subscription* subscription = findSubscription(id);
  if (!subscription) {
    // An unknown id is reported as a count of 0 through the event loop and not as an error, so a
    // chain of refreshes simply goes on.
    deliverLater(std::move(done), Result<int>(0));
    return;
  }
  ++refreshing_[id];
  emit changed();
  fetchSubscription(subscription->url, id, [this, id, done = std::move(done)](
                                               Result<ParsedSubscription> parsed) {
    if (disposed_) return;
    // Counted down before any signal, so that listeners asking isRefreshing() see the finished
    // state. With two overlapping refreshes the count goes from 2 to 1, and only the second
    // completion removes the entry.
    if (--refreshing_[id] <= 0) refreshing_.remove(id);
    if (!parsed) {
      emit changed();
      done(ClientError{parsed.errorMessage()});
      return;
    }
    const auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                                 [&id](const Subscription& s) { return s.id == id; });
    // The subscription was removed while the fetch was under way; the fetched servers are dropped.
    if (it == subscriptions_.end()) {
      emit changed();
      done(0);
      return;
    }
    // A copy of the old state is needed because the entry is overwritten next, while the selection
    // below has to be resolved against the old server list.
    const Subscription previous = *it;
    *it = previous.copyWith(parsed->servers, SubscriptionUpdate{
                                                 .expiry = parsed->expiry,
                                                 .announce = parsed->announce,
                                                 .supportUrl = parsed->supportUrl,
                                                 .webPageUrl = parsed->webPageUrl,
                                                 .updateIntervalHours = parsed->updateIntervalHours,
                                                 .lastRefreshedAt = now(),
                                             });
    // Server ids are positions, so after a refresh the stored id may name another server:
    // the selection follows the server it named, or is cleared when that server is gone.
    if (const std::optional<QString> selected = storedSelection(id)) {
      // Stays absent when the old list lacks the selected id or no new server matches. If the
      // selected server moves from third to first place, the id of the new first server is stored.
      std::optional<QString> followed;
      for (const Server& server : previous.servers) {
        if (server.id != *selected) continue;
        if (const std::optional<Server> next = followServer(server, it->servers)) {
          followed = next->id;
        }
        break;
      }
      selected_server_by_sub_.insert(id, followed);
    }
    // A listener may change the list: nothing below uses `it`.
    const int count = static_cast<int>(it->servers.size());
    emit changed();
    persist();
    refreshServerMetadata(id);
    done(count);
  });
}

void SubscriptionProvider::removeSubscription(const QString& id) {
  subscriptions_.removeIf([&id](const Subscription& s) { return s.id == id; });
  // Per-subscription settings go with the subscription. Fetches and measurements still under way
  // are not cancelled; they later fail to find the id and change nothing in the list.
  selected_server_by_sub_.remove(id);
  selection_mode_by_sub_.remove(id);
  if (active_id_ == id) {
    active_id_ = subscriptions_.isEmpty() ? std::nullopt
                                          : std::optional<QString>(subscriptions_.front().id);
  }
  emit changed();
  persist();
}

// ---- Selection

void SubscriptionProvider::setActive(const QString& id) {
  // The id is stored without looking it up; while it names nothing, activeSubscription() gives the
  // first subscription.
  active_id_ = id;
  emit changed();
  persist();
}

void SubscriptionProvider::selectServer(const std::optional<QString>& serverId) {
  if (!active_id_) return;
  // An absent id is stored as an entry too, and reads the same as no entry.
  selected_server_by_sub_.insert(*active_id_, serverId);
  emit changed();
  persist();
}

void SubscriptionProvider::setSelectionMode(ServerSelectionMode mode) {
  if (!active_id_) return;
  selection_mode_by_sub_.insert(*active_id_, mode);
  emit changed();
  persist();
}

void SubscriptionProvider::setGlobalUpdateIntervalHours(int hours) {
  global_update_interval_hours_ = hours;
  emit changed();
  // Written separately because persist() does not fill in this value.
  if (StoreResult stored = writeGlobalUpdateIntervalHours(store_, hours); !stored) {
    qWarning("Could not store the update interval: %s", qUtf8Printable(stored.error()));
  }
}

void SubscriptionProvider::persist() {
  StoredSubscriptionState state;
  state.subscriptions = subscriptions_;
  state.activeId = active_id_;
  state.selectedServerBySub = selected_server_by_sub_;
  state.selectionModeBySub = selection_mode_by_sub_;
  // A failed write is only logged: the state in memory stays in effect, and the next persist()
  // writes the whole of it again.
  if (StoreResult stored = writeSubscriptionState(store_, state); !stored) {
    qWarning("Could not store the subscriptions: %s", qUtf8Printable(stored.error()));
  }
}

void SubscriptionProvider::dispose() {
  // Requests already sent are not cancelled here. Their completions see this flag and return
  // without calling back or changing the list.
  disposed_ = true;
  auto_update_timer_.stop();
}

QDateTime SubscriptionProvider::now() const {
  return options_.now ? options_.now() : QDateTime::currentDateTime();
}

// ---- Measurements

void SubscriptionProvider::refreshPing(const QString& serverId) {
  if (active_id_) refreshServerMetadata(*active_id_, QStringList{serverId});
}

void SubscriptionProvider::refreshAllPings() {
  if (active_id_) refreshServerMetadata(*active_id_);
}

void SubscriptionProvider::refreshServerMetadata(const QString& subscriptionId,
                                                 std::optional<QStringList> onlyServerIds) {
  const Subscription* subscription = findSubscription(subscriptionId);
  if (!subscription || disposed_) return;
  // The run is shared by its workers' callbacks and lives until the last of them lets go of it. It
  // holds copies of ids and configs, so list changes do not affect it.
  auto run = std::make_shared<Measurement>();
  run->subscriptionId = subscriptionId;
  for (const Server& server : subscription->servers) {
    if (onlyServerIds && !onlyServerIds->contains(server.id)) continue;
    run->items.append({server.id, server.config});
  }
  // Counted before the signal, so listeners already see the subscription as measuring.
  ++measuring_[subscriptionId];
  emit changed();
  // No more workers than servers, but at least one. With a limit of 5, three servers get 3
  // workers; an empty list gets 1, which finds nothing to do and so reaches the code in
  // measureNext that ends the run.
  const int workers =
      static_cast<int>(std::min<qsizetype>(std::max(options_.measurementConcurrency, 1),
                                           std::max<qsizetype>(run->items.size(), 1)));
  // Must be set before the first measureNext call, which may find no item and count this down at
  // once.
  run->runningWorkers = workers;
  for (int i = 0; i < workers; ++i) measureNext(run);
}

void SubscriptionProvider::measureNext(const std::shared_ptr<Measurement>& run) {
  if (disposed_) return;
  // The next server of the snapshot that still exists with the config it had.
  std::optional<Measurement::Item> item;
  // Servers that were removed or got another config since the snapshot are skipped without a ping;
  // the cursor moves past them all the same.
  while (!item && run->next < run->items.size()) {
    const Measurement::Item& candidate = run->items[run->next++];
    const Subscription* s = findSubscription(run->subscriptionId);
    if (!s) break;
    for (const Server& server : s->servers) {
      if (server.id == candidate.serverId && server.config == candidate.config) {
        item = candidate;
        break;
      }
    }
  }
  if (!item) {
    // With 3 workers, the first two to run dry return here, and the third clears the measuring
    // state and signals it.
    if (--run->runningWorkers > 0) return;
    if (--measuring_[run->subscriptionId] <= 0) measuring_.remove(run->subscriptionId);
    emit changed();
    return;
  }

  // The meter outlives the provider, so its callback can arrive after the provider is gone; the
  // guarded pointer is null by then.
  QPointer<SubscriptionProvider> self(this);
  meter_.pingServer(item->config, [self, run, item = *item](int latency) {
    if (!self || self->disposed_) return;
    // Every negative latency is stored as the one failure value that the sort key knows.
    const int pingMs = latency < 0 ? Server::kMeasurementFailed : latency;
    QString flagCode;
    bool needsCountry = false;
    if (const Subscription* s = self->findSubscription(run->subscriptionId)) {
      for (const Server& server : s->servers) {
        if (server.id != item.serverId) continue;
        // A known flag code is kept, so later pings need no lookup. The match is by id alone; if a
        // refresh put another server there, applyMeasurement sees the changed config and drops the
        // result.
        flagCode = server.flagCode;
        // A config starting with a brace is JSON and not a share link, so no host is looked up for
        // it.
        needsCountry = flagCode.isEmpty() && !server.config.trimmed().startsWith(QLatin1Char('{'));
        break;
      }
    }
    const QString host = needsCountry ? shareLinkHost(item.config) : QString();
    // A listener of changed() may end the provider: `self` is checked again after it.
    if (host.isEmpty()) {
      self->applyMeasurement(run->subscriptionId, item.serverId, item.config, flagCode, pingMs);
      if (self) self->measureNext(run);
      return;
    }
    // The ping result is stored together with the country, and this worker takes its next server
    // only afterwards, so lookups count against the concurrency limit too. A failed lookup gives
    // an empty code, and the ping is still stored.
    self->lookupCountryCode(host, [self, run, item, pingMs](const QString& code) {
      if (!self || self->disposed_) return;
      self->applyMeasurement(run->subscriptionId, item.serverId, item.config, code, pingMs);
      if (self) self->measureNext(run);
    });
  });
}

void SubscriptionProvider::applyMeasurement(const QString& subscriptionId,
                                            const QString& serverId, const QString& config,
                                            const QString& flagCode, int pingMs) {
  const auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                               [&subscriptionId](const Subscription& s) {
                                 return s.id == subscriptionId;
                               });
  if (it == subscriptions_.end()) return;
  // The change is made on a copy of the server list, which then replaces the old one through
  // copyWith.
  QList<Server> servers = it->servers;
  // A refresh meanwhile may have given this id to another server; the result belongs to the
  // config that was measured.
  const auto server = std::find_if(servers.begin(), servers.end(), [&](const Server& s) {
    return s.id == serverId && s.config == config;
  });
  if (server == servers.end()) return;
  *server = server->copyWith(flagCode, pingMs);
  *it = it->copyWith(std::move(servers));
  emit changed();
  persist();
}

void SubscriptionProvider::lookupCountryCode(const QString& host,
                                             std::function<void(QString)> done) {
  // A cached host is answered inside this call, without going through the event loop.
  if (const auto cached = country_cache_.constFind(host); cached != country_cache_.constEnd()) {
    done(*cached);
    return;
  }
  // A lookup for this host is already on its way: wait for its answer instead of asking again.
  if (auto waiting = country_waiting_.find(host); waiting != country_waiting_.end()) {
    waiting->append(std::move(done));
    return;
  }
  // Registered before the request starts, so that a second lookup for the same host joins this
  // list.
  country_waiting_.insert(host, {std::move(done)});

  QUrl url = options_.geolocationService;
  // Trailing slashes are cut so that exactly one stands before the host: both "/api" and "/api/"
  // lead to "/api/" plus the host.
  QString path = url.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  url.setPath(path + QLatin1Char('/') + host);
  url.setQuery(QStringLiteral("fields=success,country_code"));
  HttpGetOptions get;
  get.timeout = options_.countryLookupTimeout;
  get.maxBodyBytes = kMaxGeolocationBytes;
  httpGet(http_, url, get, this, [this, host](Result<HttpResponse> response) {
    QString code;
    if (response && response->status == 200) {
      const QJsonDocument json = QJsonDocument::fromJson(response->body);
      const QJsonObject object = json.object();
      const QJsonValue found = object.value(QLatin1String("country_code"));
      // Only an explicit false in "success" refuses the answer; a missing member is accepted. The
      // code must be a string of exactly two characters.
      if (json.isObject() && object.value(QLatin1String("success")) != QJsonValue(false) &&
          found.isString() && found.toString().size() == 2) {
        code = found.toString();
        // Only valid codes are cached, so a failed lookup can be tried again by a later
        // measurement.
        country_cache_.insert(host, code);
      }
    }
    // The entry is taken out before the callbacks run, because they may start another lookup for
    // this host. Were it still there, that lookup would join a request that has already been
    // answered.
    const QList<std::function<void(QString)>> waiting = country_waiting_.take(host);
    for (const auto& callback : waiting) callback(code);
  });
}

// ---- Auto-update

void SubscriptionProvider::runAutoUpdate(std::function<void()> done) {
  if (disposed_) return;
  if (auto_updating_) {
    if (done) done();
    return;
  }
  // One time is used for all checks, and the due list is fixed here; subscriptions added during
  // the run wait for a later tick.
  const QDateTime at = now();
  QStringList due;
  for (const Subscription& s : subscriptions_) {
    if (isDueForAutoUpdate(s, at, global_update_interval_hours_)) due.append(s.id);
  }
  // Set before runDue, which calls its callback at once when nothing is due. In the opposite order
  // the flag would stay true and block later updates.
  auto_updating_ = true;
  runDue(std::move(due), [this, done = std::move(done)] {
    auto_updating_ = false;
    if (done) done();
  });
}

void SubscriptionProvider::runDue(QStringList ids, std::function<void()> done) {
  if (ids.isEmpty()) {
    done();
    return;
  }
  const QString id = ids.takeFirst();
  // The next refresh starts from the callback of the previous one, so one runs at a time. For A, B
  // and C, the callback of A carries B and C on. The result is ignored, so a failure or a removed
  // subscription does not stop the rest.
  refreshSubscription(id, [this, ids = std::move(ids), done = std::move(done)](Result<int>) mutable {
    runDue(std::move(ids), std::move(done));
  });
}

}  // namespace kh::client
