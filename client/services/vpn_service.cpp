/*
 * Takes a VPN connection from a list of servers to a followed, checked tunnel. A candidate's
 * configuration becomes a base object, then a document with the DNS servers, which goes to the
 * engine once permission is given; after that come polling and the post-connect checks.
 * attempt_pending_ turns away a second connect while one runs. Late answers are kept out by two
 * counters: a callback compares the generation_ or loop_generation_ it captured with the present
 * value and gives up if they differ. Engine callbacks reach the service through a QPointer,
 * because it may be destroyed before they run.
 */
#include "client/services/vpn_service.h"

#include <QDebug>
#include <QJsonDocument>
#include <QPointer>

#include "client/models/preference_keys.h"
#include "client/models/stored_state.h"
#include "client/services/connect_orchestrator.h"
#include "client/services/connection_document.h"
#include "client/services/dns_auto_switch.h"
#include "client/services/dns_settings.h"

namespace kh::client {
namespace {

constexpr char kInfo[] = "INFO";
constexpr char kWarning[] = "WARNING";
constexpr char kError[] = "ERROR";

// Pads to two digits but does not cut: 5 gives "05", 100 stays "100".
QString TwoDigits(qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

VpnService::VpnService(PreferenceStore& store, VpnEngine& engine, PostConnectChecks checks,
                       VpnServiceOptions options, QObject* parent)
    : QObject(parent),
      store_(store),
      engine_(engine),
      checks_(std::move(checks)),
      options_(std::move(options)),
      dns_entries_(builtinDnsServerEntries()) {
  // _tryCandidate calls this without testing it, and calling an empty std::function throws.
  if (!options_.retryDelay) options_.retryDelay = connect_orchestrator::randomConnectRetryDelay;
  poll_timer_.setInterval(options_.pollInterval);
  clock_timer_.setInterval(options_.clockInterval);
  QObject::connect(&poll_timer_, &QTimer::timeout, this, &VpnService::_poll);
  // Counts ticks and does not read a clock: one tick adds one second, whatever clockInterval is.
  QObject::connect(&clock_timer_, &QTimer::timeout, this, [this] {
    duration_ += std::chrono::seconds(1);
    emit changed();
  });
}

VpnService::~VpnService() = default;

// Loads the settings, then asks whether a tunnel is already up. `done` runs after the answer
// whatever it is, an error included.
void VpnService::initialize(std::function<void()> done) {
  const StoredVpnSettings settings = readVpnSettings(store_);
  kill_switch_ = settings.killSwitchEnabled;
  dns_auto_switch_ = settings.dnsAutoSwitchEnabled;
  dns_entries_ = settings.dnsServerEntries;
  emit changed();
  // A connect or disconnect that begins before the engine answers raises generation_, and the
  // answer is then ignored.
  const quint64 generation = generation_;
  engine_.isConnected(this, [self = QPointer(this), generation, done](Result<bool> up) {
    if (self && !self->disposed_ && generation == self->generation_ && up.ok() && up.value()) {
      // A tunnel that outlived an earlier run: followed like our own, but without checks and
      // without a configuration to switch DNS with.
      ++self->generation_;
      self->checks_pending_ = 0;
      self->engine_label_ = QString::fromLatin1(kEngineLabel);
      // The duration counts from this moment, not from when the tunnel came up.
      self->_onStatusChanged(ConnectionStatus::connected);
      self->poll_failures_ = 0;
      self->poll_timer_.start();
      self->_refreshObservatory({});
    }
    if (done) done();
  });
}

// Tries the candidates in order until one connects. A call that is turned away answers false at
// once and leaves loop_generation_ alone, so an attempt already running is not disturbed.
void VpnService::connectToCandidates(QList<Server> candidates, SplitMode splitMode,
                                     QStringList packages, std::function<void(bool)> done) {
  if (disposed_) {
    done(false);
    return;
  }
  if (attempt_pending_) {
    _addLog(kWarning, QStringLiteral("A connection attempt is already under way"));
    done(false);
    return;
  }
  if (candidates.isEmpty()) {
    // An empty list sets the error text but not the status: a tunnel that is up stays up.
    last_error_ = QStringLiteral("No server to connect to");
    _addLog(kError, *last_error_);
    done(false);
    return;
  }
  attempt_pending_ = true;
  emit changed();
  // The new loop number is what disconnect() and dispose() outdate to stop the candidates that are
  // still to come.
  _tryCandidate(std::move(candidates), 0, splitMode, std::move(packages), ++loop_generation_,
                std::move(done));
}

// Tries one candidate and, if it fails, calls itself for the next after a delay. With three
// candidates a failure at index 2 ends the loop, since 2 + 1 >= 3. attempt_pending_ stays true
// over the delays too, until `finish` runs.
void VpnService::_tryCandidate(QList<Server> candidates, qsizetype index, SplitMode splitMode,
                               QStringList packages, quint64 loop,
                               std::function<void(bool)> done) {
  // The flag is cleared before `done`, so the caller may start a new connection from inside it.
  auto finish = [self = QPointer(this), done](bool connected) {
    if (!self) return;
    self->attempt_pending_ = false;
    emit self->changed();
    done(connected);
  };
  // disconnect() may have been called during the retry delay, so the loop number is compared again
  // before anything starts.
  if (disposed_ || loop != loop_generation_) {
    finish(false);
    return;
  }
  const Server candidate = candidates.at(index);
  // Another server begins again with the first DNS choice.
  dns_attempt_ = 0;
  // Kept so that _onDnsHealth can reconnect to the same server with the same split settings.
  last_config_ = candidate.config;
  last_split_mode_ = splitMode;
  last_packages_ = packages;
  _connectWithShareLinkAttempt(
      candidate.config, splitMode, packages,
      [self = QPointer(this), candidates, index, splitMode, packages, loop, done,
       finish](bool connected) {
        if (!self) return;
        if (connected || index + 1 >= candidates.size() || self->disposed_ ||
            loop != self->loop_generation_) {
          finish(connected);
          return;
        }
        // The service is the timer's context, so the timer does not fire once the service is
        // destroyed.
        QTimer::singleShot(self->options_.retryDelay(), self.data(),
                           [self, candidates, index, splitMode, packages, loop, done] {
                             self->_tryCandidate(candidates, index + 1, splitMode, packages, loop,
                                                 done);
                           });
      });
}

// Connects with a finished document: no conversion takes place and no DNS list is built into it.
void VpnService::connect(const QString& document, SplitMode splitMode,
                         const QStringList& packages, std::function<void(bool)> done) {
  if (disposed_ || attempt_pending_) {
    if (attempt_pending_) _addLog(kWarning, QStringLiteral("A connection attempt is already under way"));
    done(false);
    return;
  }
  attempt_pending_ = true;
  _connectDocument(document, splitMode, packages, [self = QPointer(this), done](bool connected) {
    if (!self) return;
    self->attempt_pending_ = false;
    emit self->changed();
    done(connected);
  });
}

// Turns a configuration into a base object. JSON is parsed on the spot, anything else goes to the
// engine as a share link and comes back through a callback; both ways continue in
// _connectWithBase.
void VpnService::_connectWithShareLinkAttempt(const QString& config, SplitMode splitMode,
                                              const QStringList& packages,
                                              std::function<void(bool)> done) {
  last_error_.reset();
  // From here on, what the tunnel that is up (if any) started belongs to the past: its checks
  // must not switch DNS or land while this attempt replaces it.
  const quint64 generation = ++generation_;
  checks_pending_ = 0;
  if (isJsonConfig(config)) {
    _connectWithBase(parseJsonConfig(config), splitMode, packages, std::move(done));
    return;
  }
  engine_.convertShareLinkToOutboundConfig(
      config.trimmed(), this,
      [self = QPointer(this), generation, splitMode, packages, done](Result<QJsonObject> base) {
        if (!self) return;
        // A newer attempt or a disconnect overtook the conversion. The caller gets false, but no
        // error is recorded, as the state now belongs to what came later.
        if (self->disposed_ || generation != self->generation_) {
          done(false);
          return;
        }
        self->_connectWithBase(std::move(base), splitMode, packages, done);
      });
}

void VpnService::_connectWithBase(Result<QJsonObject> base, SplitMode splitMode,
                                  const QStringList& packages, std::function<void(bool)> done) {
  if (!base) {
    _failAttempt(base.errorMessage(),
                 QStringLiteral("Failed to convert share link: ") + base.errorMessage());
    done(false);
    return;
  }
  // dns_attempt_ decides the order of the DNS servers in the document, so it has to be set before
  // this point.
  Result<ConnectionDocument> built = buildConnectionDocument(*base, dns_entries_, dns_attempt_);
  if (!built) {
    _failAttempt(built.errorMessage(),
                 QStringLiteral("Failed to convert share link: ") + built.errorMessage());
    done(false);
    return;
  }
  // Members left out do not stop the connection; they are only named in the log.
  if (!built->droppedMembers.isEmpty()) {
    _addLog(kWarning, QStringLiteral("Left out of the server's configuration (not used by this "
                                     "client): ") +
                          built->droppedMembers.join(QStringLiteral(", ")));
  }
  _connectDocument(QString::fromUtf8(QJsonDocument(built->document).toJson(QJsonDocument::Compact)),
                   splitMode, packages, std::move(done));
}

// The last stage for both connect() and the candidates: permission first, then the engine, then
// _onConnected.
void VpnService::_connectDocument(const QString& document, SplitMode splitMode,
                                  const QStringList& packages, std::function<void(bool)> done) {
  // Raised a second time on the way from a candidate: if the conversion ran as 6, the engine call
  // runs as 7. That does no harm, because the conversion's callback has compared its number by
  // now.
  const quint64 attempt = ++generation_;
  checks_pending_ = 0;
  engine_.requestPermission(this, [self = QPointer(this), attempt, document, splitMode, packages,
                                   done](Result<bool> granted) {
    if (!self) return;
    if (self->disposed_ || attempt != self->generation_) {
      done(false);
      return;
    }
    // A failed question and a plain no are treated alike. In a candidate loop the next server is
    // then tried.
    if (!granted.ok() || !granted.value()) {
      self->_addLog(kError, QStringLiteral("VPN permission was not granted"));
      done(false);
      return;
    }
    self->engine_.connect(
        document, self->kill_switch_, splitMode, packages, self.data(),
        [self, attempt, done](Result<bool> connected) {
          if (!self) return;
          if (self->disposed_ || attempt != self->generation_) {
            // Disconnected while this attempt was on its way: a tunnel it brought up anyway is
            // one nobody asked for any more.
            if (connected.ok() && connected.value() && !self->disposed_)
              self->engine_.disconnect(self.data(), [](Result<bool>) {});
            done(false);
            return;
          }
          if (!connected.ok()) {
            self->_failAttempt(connected.errorMessage(),
                               QStringLiteral("Connection error: ") + connected.errorMessage());
            done(false);
            return;
          }
          // The engine answered, but with no; there is no message to pass on, so a fixed one is
          // used.
          if (!connected.value()) {
            const QString failure = QStringLiteral("Failed to connect using libVela");
            self->_failAttempt(failure, failure);
            done(false);
            return;
          }
          self->_onConnected(attempt, std::move(done));
        });
  });
}

void VpnService::_failAttempt(const QString& error, const QString& logMessage) {
  // Set before the status changes, because that emits changed() and listeners may read the error
  // then. The log gets two lines: the general one from _onStatusChanged, then this one.
  last_error_ = error;
  _onStatusChanged(ConnectionStatus::error);
  _addLog(kError, logMessage);
}

// Clears the results of the previous connection before announcing the new one, so that old check
// results are not shown for it. The caller's `done` waits until the first observatory answer is
// in.
void VpnService::_onConnected(quint64 attempt, std::function<void(bool)> done) {
  engine_label_ = QString::fromLatin1(kEngineLabel);
  dns_health_.reset();
  dns_cert_.reset();
  connectivity_.reset();
  _onStatusChanged(ConnectionStatus::connected);
  _addLog(kInfo, QStringLiteral("Connected using ") + engine_label_);
  poll_failures_ = 0;
  poll_timer_.start();
  _refreshObservatory([self = QPointer(this), attempt, done] {
    if (!self) return;
    const bool current = !self->disposed_ && attempt == self->generation_;
    // Counted before the caller hears of the connect, so that busy() stays true until the
    // checks of this connection are in.
    if (current) {
      // Must match what _startChecks starts: DNS health and connectivity, plus the certificate
      // check when a DNS server is enabled. A higher number would not count down to zero.
      self->checks_pending_ = enabledDnsServerCount(self->dns_entries_) > 0 ? 3 : 2;
    }
    done(true);
    // `done` runs the caller's code, which may have disconnected or connected anew, so the
    // generation is compared once more. It also clears attempt_pending_, without which
    // _onDnsHealth would not switch DNS.
    if (current && attempt == self->generation_) self->_startChecks(attempt);
  });
}

// Changes the status together with what depends on it: the duration clock and the observatory
// list.
void VpnService::_onStatusChanged(ConnectionStatus newStatus) {
  is_disconnecting_ = false;
  status_ = newStatus;
  if (newStatus == ConnectionStatus::connected) {
    // A reconnect that goes from connected to connected, such as a DNS switch, keeps the clock
    // running: after 65 s it goes on with 66, not 0.
    if (!clock_timer_.isActive()) {
      duration_ = std::chrono::seconds(0);
      clock_timer_.start();
    }
  } else {
    clock_timer_.stop();
    duration_ = std::chrono::seconds(0);
    observatory_.clear();
  }
  if (newStatus == ConnectionStatus::error) {
    _addLog(kError, QStringLiteral("VPN engine reported an error"));
  }
  emit changed();
}

// Starts the checks for one connection. An answer counts only while that connection is current;
// one that is dropped does not reach _checkDone either.
void VpnService::_startChecks(quint64 connection) {
  checks_.dnsHealth(connection, [self = QPointer(this)](CheckOutcome<DnsHealthResult> outcome) {
    if (self && self->_isCurrent(outcome.generation))
      self->_onDnsHealth(outcome.generation, outcome.result);
  });
  QList<DnsServerEntry> enabled;
  for (const DnsServerEntry& entry : dns_entries_) {
    if (entry.enabled) enabled.append(entry);
  }
  // The same rotation as the document's server list, so the server checked is the one the core
  // asks first.
  enabled = dns_auto_switch::rotatedForAttempt(enabled, dns_attempt_);
  if (!enabled.isEmpty()) {
    const DnsCertTarget target{enabled.first().ip, enabled.first().host};
    checks_.dnsCertificate(connection, target, [self = QPointer(this), address = target.address](
                                                   CheckOutcome<DnsCertCheckResult> outcome) {
      if (!self || !self->_isCurrent(outcome.generation)) return;
      self->dns_cert_ = outcome.result;
      // An unreachable server is kept in dns_cert_ but not logged; only a certificate that was
      // seen and rejected gives a warning.
      if (outcome.result == DnsCertCheckResult::certificateInvalid) {
        self->_addLog(kWarning, QStringLiteral("DNS server certificate did not validate (") +
                                    address + QStringLiteral(") — possible interception"));
      }
      emit self->changed();
      self->_checkDone();
    });
  }
  checks_.connectivity(connection, [self = QPointer(this)](CheckOutcome<ConnectivityStatus> outcome) {
    if (!self || !self->_isCurrent(outcome.generation)) return;
    self->connectivity_ = outcome.result;
    // A failed request only warns: the status stays connected and no other server is tried.
    if (outcome.result == ConnectivityStatus::failed) {
      self->_addLog(kWarning, QStringLiteral("Connected, but a real request through the tunnel "
                                             "failed — no traffic appears to be passing"));
    }
    emit self->changed();
    self->_checkDone();
  });
}

// Records the result and, when the lookup failed or was slow, reconnects to the same server with
// the next DNS server in front.
void VpnService::_onDnsHealth(quint64 connection, DnsHealthResult result) {
  dns_health_ = result.status;
  if (result.status == DnsHealthStatus::failed) {
    _addLog(kWarning, QStringLiteral("DNS is not resolving through this server"));
  } else if (result.status == DnsHealthStatus::slow) {
    _addLog(kWarning, QStringLiteral("DNS resolution through this server is slow (%1ms)")
                          .arg(std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed).count()));
  }
  emit changed();

  // Decided before the check counts as done, so that busy() never reads false between this
  // connection's checks and the reconnect they lead to.
  const qsizetype enabled = enabledDnsServerCount(dns_entries_);
  // The generation is compared again because the log and changed() above run listeners that may
  // have started something new. The last condition gives each enabled server at most one turn:
  // with 3 enabled, attempts 0 and 1 may switch, but at 2 the test 3 < 3 ends it.
  const bool switchDns = result.status != DnsHealthStatus::healthy && connection == generation_ &&
                         !attempt_pending_ &&
                         last_config_ && status_ == ConnectionStatus::connected &&
                         dns_auto_switch_ && dns_attempt_ + 1 < enabled;
  if (switchDns) attempt_pending_ = true;
  _checkDone();
  if (!switchDns) return;
  // Raised before the reconnect, which builds its document from this number.
  ++dns_attempt_;
  // Counted from one for the reader: the first switch among three servers has dns_attempt_ 1 and
  // logs "attempt 2/3".
  _addLog(kInfo, QStringLiteral("Switching DNS provider (attempt %1/%2)...")
                     .arg(dns_attempt_ + 1)
                     .arg(enabled));
  // Outside the candidate loop: if this reconnect fails, no other server is tried and the error
  // status tells of it.
  _connectWithShareLinkAttempt(*last_config_, last_split_mode_, last_packages_,
                               [self = QPointer(this)](bool) {
                                 if (!self) return;
                                 self->attempt_pending_ = false;
                                 emit self->changed();
                               });
}

void VpnService::_checkDone() {
  // The test for > 0 keeps the counter from going below zero. changed() is emitted only for the
  // last check, when the count reaches zero.
  if (checks_pending_ > 0 && --checks_pending_ == 0) emit changed();
}

void VpnService::_poll() {
  // One question at a time: when the daemon answers more slowly than the timer ticks, the ticks in
  // between are skipped.
  if (poll_in_flight_ || disposed_) return;
  poll_in_flight_ = true;
  const quint64 generation = generation_;
  engine_.queryStatus(this, [self = QPointer(this), generation](Result<DaemonStatus> up) {
    if (!self) return;
    // Cleared before the generation is compared. Otherwise an answer that belongs to an earlier
    // tunnel would leave the flag set and end all further polling.
    self->poll_in_flight_ = false;
    if (self->disposed_ || generation != self->generation_) return;
    if (!up.ok()) {
      // The daemon may be busy starting a core under its lock; only a second failure in a row
      // counts as a tunnel that is gone.
      if (++self->poll_failures_ < self->options_.pollFailuresBeforeDisconnect ||
          self->status_ != ConnectionStatus::connected)
        return;
      self->_addLog(kWarning,
                    QStringLiteral("Lost contact with the VPN daemon: ") + up.errorMessage());
      // Outdates pending answers before the new status is announced, so that none of them can land
      // after it.
      self->_stopFollowing();
      self->_onStatusChanged(ConnectionStatus::disconnected);
      return;
    }
    // Failures have to follow one another: with a limit of 2, a failure, an answer and another
    // failure do not end the connection.
    self->poll_failures_ = 0;
    // A clear "not connected" needs no second opinion, unlike a failed question.
    if (!up->connected) {
      if (self->status_ == ConnectionStatus::connected) {
        self->_stopFollowing();
        self->_onStatusChanged(ConnectionStatus::disconnected);
      }
      return;
    }
    self->_refreshObservatory({});
  });
}

// `done` also runs when the list failed or is outdated, because _onConnected relies on it to
// finish the connect. Only a destroyed service ends the chain.
void VpnService::_refreshObservatory(std::function<void()> done) {
  const quint64 generation = generation_;
  engine_.getObservatoryStatus(this, [self = QPointer(this), generation,
                                      done](Result<QList<QJsonObject>> list) {
    if (!self) return;
    if (!self->disposed_ && generation == self->generation_ &&
        self->status_ == ConnectionStatus::connected) {
      // A failure empties the list, so that old health data is not taken for present data.
      self->observatory_ = list.ok() ? list.value() : QList<QJsonObject>();
      emit self->changed();
    }
    if (done) done();
  });
}

// The tunnel is over (disconnected or lost): nothing that was started for it may land later.
void VpnService::_stopFollowing() {
  // The status and the clock are left to _onStatusChanged, which the callers run right afterwards.
  poll_timer_.stop();
  ++generation_;
  checks_pending_ = 0;
  poll_failures_ = 0;
  dns_health_.reset();
  dns_cert_.reset();
  connectivity_.reset();
}

// Outdates a running attempt and its candidate loop before the engine is asked, so they end even
// if the engine reports an error. In that case the status stays as it was and the poll timer goes
// on.
void VpnService::disconnect(std::function<void()> done) {
  is_disconnecting_ = true;
  ++loop_generation_;
  ++generation_;
  checks_pending_ = 0;
  emit changed();
  engine_.disconnect(this, [self = QPointer(this), done](Result<bool> result) {
    if (!self) return;
    if (!result.ok()) {
      self->_addLog(kError, QStringLiteral("Disconnection error: ") + result.errorMessage());
    } else {
      self->_stopFollowing();
      self->_onStatusChanged(ConnectionStatus::disconnected);
    }
    // Needed for the error branch; on success _onStatusChanged has already cleared the flag.
    self->is_disconnecting_ = false;
    emit self->changed();
    if (done) done();
  });
}

void VpnService::setKillSwitchEnabled(bool enabled, std::function<void(Result<bool>)> done) {
  kill_switch_ = enabled;
  store_.setBool(QString::fromLatin1(prefkeys::kKillSwitchEnabled), enabled);
  emit changed();
  // Without a tunnel there is nothing to tell the engine: the stored value goes along with the
  // next connect, and the answer is true.
  if (status_ != ConnectionStatus::connected) {
    if (done) done(true);
    return;
  }
  engine_.setKillSwitch(enabled, this, [self = QPointer(this), done](Result<bool> result) {
    if (self && !result.ok())
      self->_addLog(kError, QStringLiteral("Kill switch error: ") + result.errorMessage());
    if (done) done(result);
  });
}

// Does not reconnect by itself; the setting is read when the next DNS health result arrives.
void VpnService::setDnsAutoSwitchEnabled(bool enabled) {
  dns_auto_switch_ = enabled;
  emit changed();
  store_.setBool(QString::fromLatin1(prefkeys::kDnsAutoSwitchEnabled), enabled);
}

// A running tunnel keeps its document; the new list goes into the next one that is built.
void VpnService::setDnsServerEntries(const QList<DnsServerEntry>& entries) {
  dns_entries_ = entries;
  emit changed();
  writeDnsServerEntries(store_, dns_entries_);
}

// 3725 s give 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, so "01:02:05". Hours do not wrap
// into days: 100 hours read "100:00:00".
QString VpnService::formatDuration(std::chrono::seconds duration) {
  const qint64 total = duration.count();
  return TwoDigits(total / 3600) + u':' + TwoDigits(total / 60 % 60) + u':' +
         TwoDigits(total % 60);
}

// Makes the service inert ahead of its destruction: timers stop and both counters rise, so pending
// callbacks back out. The engine is not called, so a running tunnel stays up.
void VpnService::dispose() {
  disposed_ = true;
  poll_timer_.stop();
  clock_timer_.stop();
  ++generation_;
  ++loop_generation_;
  // Cuts off the listeners of changed(), so later emits reach nobody.
  QObject::disconnect(this, &VpnService::changed, nullptr, nullptr);
}

// Keeps the newest kMaxLogEntries entries. It emits changed(), so listeners can run in the middle
// of a method that logs.
void VpnService::_addLog(const QString& level, const QString& message) {
  if (!options_.enableLogging) return;
  logs_.append(VpnLogEntry{level, message});
  while (logs_.size() > kMaxLogEntries) logs_.removeFirst();
  if (options_.debugMode) {
    const QString line = u'[' + level + QStringLiteral("] ") + message;
    if (options_.debugPrint) {
      options_.debugPrint(line);
    } else {
      qDebug().noquote() << line;
    }
  }
  emit changed();
}

// Binds the checks to their default time limits. The QPointer makes a call after the checker's
// destruction do nothing; `done` is then not called.
PostConnectChecks PostConnectChecks::from(NetworkChecks& checks) {
  QPointer<NetworkChecks> target(&checks);
  return PostConnectChecks{
      [target](quint64 generation, std::function<void(CheckOutcome<DnsHealthResult>)> done) {
        if (target) target->checkDnsHealth(generation, kDnsHealthTimeout, kDnsSlowThreshold, done);
      },
      [target](quint64 generation, const DnsCertTarget& server,
               std::function<void(CheckOutcome<DnsCertCheckResult>)> done) {
        if (target) target->checkDnsServerCertificate(generation, server, kDnsCertificateTimeout, done);
      },
      [target](quint64 generation, std::function<void(CheckOutcome<ConnectivityStatus>)> done) {
        if (target) target->checkConnectivity(generation, kConnectivityTimeout, done);
      }};
}

}  // namespace kh::client
