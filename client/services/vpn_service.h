// VpnService: the client's connection state machine. It turns a server's configuration into the
// core's document, asks the daemon (through the engine) to start the tunnel, follows the tunnel
// while it runs (status poll, elapsed time, outbound health), runs the three post-connect
// checks, rotates the DNS servers while DNS through the tunnel is unhealthy, and keeps an
// in-memory log. One long-lived object shared by every screen, the tray and the command line;
// every change emits changed().
//
// All of it runs on the event loop of the thread that owns the object. Engine answers and check
// results are tagged with the connection they belong to: an answer for an attempt or a
// connection that has since been replaced, disconnected or lost is dropped.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

#include "client/models/dns_health_result.h"
#include "client/models/dns_server_entry.h"
#include "client/models/enums.h"
#include "client/models/preference_store.h"
#include "client/models/server.h"
#include "client/services/network_checks.h"
#include "client/engine/engine.h"

namespace kh::client {

struct VpnLogEntry {
  QString level;  // "INFO", "WARNING" or "ERROR"
  QString message;
  bool operator==(const VpnLogEntry&) const = default;
};

// The three checks run after every successful connect, each started with the generation of
// its connection and answering once with that generation beside its result (none fails: a
// failure is its result). The service drops an answer whose generation is no longer current.
struct PostConnectChecks {
  std::function<void(quint64 generation, std::function<void(CheckOutcome<DnsHealthResult>)>)>
      dnsHealth;
  std::function<void(quint64 generation, const DnsCertTarget& target,
                     std::function<void(CheckOutcome<DnsCertCheckResult>)>)>
      dnsCertificate;
  std::function<void(quint64 generation, std::function<void(CheckOutcome<ConnectivityStatus>)>)>
      connectivity;

  // The checks of `checks` with the connection service's deadlines: DNS 5 s (slow above 3 s),
  // certificate 5 s, connectivity 8 s. `checks` must outlive the result.
  static PostConnectChecks from(NetworkChecks& checks);
};

struct VpnServiceOptions {
  std::chrono::milliseconds pollInterval{3000};
  std::chrono::milliseconds clockInterval{1000};
  // Consecutive failed status questions after which a connected tunnel counts as gone. One
  // failure is not enough: the daemon holds its lock for seconds while it starts a core.
  int pollFailuresBeforeDisconnect = 2;
  // The pause before every candidate but the first.
  std::function<std::chrono::milliseconds()> retryDelay;
  bool enableLogging = true;
  bool debugMode = false;
  // Where log entries go when debugMode is set; qDebug() by default.
  std::function<void(const QString& line)> debugPrint;
};

class VpnService : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status READ statusName NOTIFY changed)
  Q_PROPERTY(bool isDisconnecting READ isDisconnecting NOTIFY changed)
  Q_PROPERTY(QString engineLabel READ engineLabel NOTIFY changed)
  Q_PROPERTY(QString lastError READ lastErrorText NOTIFY changed)
  Q_PROPERTY(QString formattedConnectionTime READ formattedConnectionTime NOTIFY changed)
  Q_PROPERTY(bool killSwitchEnabled READ killSwitchEnabled NOTIFY changed)
  Q_PROPERTY(bool dnsAutoSwitchEnabled READ dnsAutoSwitchEnabled NOTIFY changed)

 public:
  static constexpr int kMaxLogEntries = 100;
  static constexpr const char* kEngineLabel = "Vela (libVela)";

  VpnService(PreferenceStore& store, VpnEngine& engine, PostConnectChecks checks,
             VpnServiceOptions options = {}, QObject* parent = nullptr);
  ~VpnService() override;

  // Reads the stored settings and asks the daemon whether a tunnel is up; one that is (the
  // daemon outlived an earlier run) is adopted: connected, polled, no checks, no DNS switch.
  // `done` runs when the question is answered.
  void initialize(std::function<void()> done = {});

  // Tries the candidates in order with a pause before every one but the first; the first that
  // connects ends the loop with true. While a loop or a DNS switch is under way a second call
  // is refused at once with false (the status keeps its value; there is no connecting state).
  void connectToCandidates(QList<Server> candidates, SplitMode splitMode, QStringList packages,
                           std::function<void(bool)> done);
  // Starts the tunnel with a complete document text, as one attempt.
  void connect(const QString& document, SplitMode splitMode, const QStringList& packages,
               std::function<void(bool)> done);
  void disconnect(std::function<void()> done = {});

  // Stores the setting and, while connected, tells the daemon; `done` gets the daemon's answer
  // (true without asking when not connected). A failure is also logged.
  void setKillSwitchEnabled(bool enabled, std::function<void(Result<bool>)> done = {});
  void setDnsAutoSwitchEnabled(bool enabled);
  void setDnsServerEntries(const QList<DnsServerEntry>& entries);
  void dispose();

  ConnectionStatus status() const { return status_; }
  QString statusName() const { return nameOf(status_); }
  bool isDisconnecting() const { return is_disconnecting_; }
  const QString& engineLabel() const { return engine_label_; }
  const std::optional<QString>& lastError() const { return last_error_; }
  QString lastErrorText() const { return last_error_.value_or(QString()); }
  const QList<VpnLogEntry>& logs() const { return logs_; }
  std::chrono::seconds connectionDuration() const { return duration_; }
  QString formattedConnectionTime() const { return formatDuration(duration_); }
  // Hours, minutes and seconds, each at least two digits, joined by ":" ("100:02:03").
  static QString formatDuration(std::chrono::seconds duration);
  const QList<QJsonObject>& observatoryStatus() const { return observatory_; }
  // The outbound in use: the alive one with the smallest delay; absent when none is alive.
  std::optional<QJsonObject> activeBackend() const { return pickActiveBackend(observatory_); }
  bool killSwitchEnabled() const { return kill_switch_; }
  bool dnsAutoSwitchEnabled() const { return dns_auto_switch_; }
  QList<DnsServerEntry> dnsServerEntries() const { return dns_entries_; }
  std::optional<DnsHealthStatus> dnsHealthStatus() const { return dns_health_; }
  std::optional<DnsCertCheckResult> dnsCertCheckResult() const { return dns_cert_; }
  std::optional<ConnectivityStatus> connectivityStatus() const { return connectivity_; }
  int dnsAttempt() const { return dns_attempt_; }
  const std::optional<QString>& lastConfig() const { return last_config_; }
  // True while a connect attempt, a candidate loop, a DNS switch or a post-connect check of the
  // current connection is under way.
  bool busy() const { return attempt_pending_ || checks_pending_ > 0; }
  bool isPolling() const { return poll_timer_.isActive(); }

 signals:
  void changed();

 private:
  void _tryCandidate(QList<Server> candidates, qsizetype index, SplitMode splitMode,
                     QStringList packages, quint64 loop, std::function<void(bool)> done);
  void _connectWithShareLinkAttempt(const QString& config, SplitMode splitMode,
                                    const QStringList& packages, std::function<void(bool)> done);
  void _connectWithBase(Result<QJsonObject> base, SplitMode splitMode,
                        const QStringList& packages, std::function<void(bool)> done);
  void _connectDocument(const QString& document, SplitMode splitMode, const QStringList& packages,
                        std::function<void(bool)> done);
  void _onConnected(quint64 attempt, std::function<void(bool)> done);
  void _failAttempt(const QString& error, const QString& logMessage);
  void _onStatusChanged(ConnectionStatus newStatus);
  void _startChecks(quint64 connection);
  // Whether an answer tagged `generation` still belongs to the current connection.
  bool _isCurrent(quint64 generation) const { return !disposed_ && generation == generation_; }
  void _onDnsHealth(quint64 connection, DnsHealthResult result);
  void _checkDone();
  void _poll();
  void _refreshObservatory(std::function<void()> done);
  void _stopFollowing();
  void _addLog(const QString& level, const QString& message);

  PreferenceStore& store_;
  VpnEngine& engine_;
  PostConnectChecks checks_;
  VpnServiceOptions options_;

  ConnectionStatus status_ = ConnectionStatus::disconnected;
  bool is_disconnecting_ = false;
  QString engine_label_;
  std::optional<QString> last_error_;
  QList<VpnLogEntry> logs_;
  std::chrono::seconds duration_{0};
  QList<QJsonObject> observatory_;
  bool kill_switch_ = false;
  bool dns_auto_switch_ = true;
  QList<DnsServerEntry> dns_entries_;
  std::optional<DnsHealthStatus> dns_health_;
  std::optional<DnsCertCheckResult> dns_cert_;
  std::optional<ConnectivityStatus> connectivity_;
  int dns_attempt_ = 0;
  std::optional<QString> last_config_;
  SplitMode last_split_mode_ = SplitMode::off;
  QStringList last_packages_;
  bool disposed_ = false;

  // Bumped by every attempt, disconnect and lost tunnel: an engine answer or check result
  // tagged with an older value belongs to something that is over.
  quint64 generation_ = 0;
  // Bumped by every candidate loop and disconnect, so that a loop waiting for its pause ends.
  quint64 loop_generation_ = 0;
  bool attempt_pending_ = false;
  int checks_pending_ = 0;
  bool poll_in_flight_ = false;
  int poll_failures_ = 0;
  QTimer poll_timer_;
  QTimer clock_timer_;
};

}  // namespace kh::client
