// The connect panel of the home screen: what it shows, computed from the connection and the
// subscription state (connectPanelView, a pure function), and the object the QML panel binds
// to (ConnectPanelModel), which also runs the connect button's tap.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include "client/l10n/app_localizations.h"
#include "client/models/enums.h"
#include "client/models/server.h"

namespace kh::client {

class Localizer;

// Everything the panel reads.
struct PanelInputs {
  ConnectionStatus status = ConnectionStatus::disconnected;
  bool isDisconnecting = false;
  QString formattedConnectionTime = QStringLiteral("00:00:00");
  // The outbound in use from the observatory ("outboundTag", "delayMs"); absent when none is
  // alive or the document has no observatory.
  std::optional<QJsonObject> activeBackend;
  std::optional<ConnectivityStatus> connectivity;
  std::optional<DnsHealthStatus> dnsHealth;
  std::optional<DnsCertCheckResult> dnsCertificate;
  bool measuringActiveSubscription = false;
  bool activeServersEmpty = true;
  std::optional<Server> selectedServer;
  // Measured traffic of the running tunnel, bytes per second over the last seconds; absent
  // until two samples of the daemon's counters are in.
  std::optional<double> downloadBytesPerSecond;
  std::optional<double> uploadBytesPerSecond;
};

struct PanelView {
  QString downloadText;
  QString uploadText;
  QString latencyText;
  bool buttonActive = false;
  bool connected = false;
  Text statusText = Text::kDisconnected;
  // Empty when the line is hidden.
  QString backendLine;
  bool connectivityWarning = false;
  // kDnsNotResolving or kDnsSlow, absent when hidden.
  std::optional<Text> dnsWarning;
  bool dnsSpoofingWarning = false;
  bool pingEnabled = false;
  bool pinging = false;
  // The summary: absent name means "Auto-select".
  std::optional<QString> summaryName;
  QString summaryFlagCode;
  bool operator==(const PanelView&) const = default;
};

// "0 MB/s" style: megabytes (10^6) per second with one decimal, none for zero.
QString formatRate(double bytesPerSecond);

PanelView connectPanelView(const PanelInputs& in, const AppLocalizations& texts);

// What the panel's actions reach: the connection service and the subscription provider. The
// application adapts the real ones; tests give a fake.
class HomeBackend : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual PanelInputs inputs() const = 0;
  virtual std::optional<QString> lastError() const = 0;
  // The servers a connect tries, in order (the selected one, else the active subscription's).
  virtual QList<Server> candidates() const = 0;
  // Tries the candidates, with the stored split-tunnel settings when `useSplitTunnel` is set
  // (the home screen) and with split mode off otherwise (the tray); `done` gets whether one
  // connected.
  virtual void connectToCandidates(QList<Server> candidates, bool useSplitTunnel,
                                   std::function<void(bool)> done) = 0;
  virtual void disconnect() = 0;
  virtual void refreshPing(const QString& serverId) = 0;
  virtual void refreshAllPings() = 0;

 signals:
  // Any of the inputs changed.
  void changed();
};

class ConnectPanelModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString downloadText READ downloadText NOTIFY changed)
  Q_PROPERTY(QString uploadText READ uploadText NOTIFY changed)
  Q_PROPERTY(QString latencyText READ latencyText NOTIFY changed)
  Q_PROPERTY(QString elapsed READ elapsed NOTIFY changed)
  Q_PROPERTY(bool buttonActive READ buttonActive NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString backendLine READ backendLine NOTIFY changed)
  Q_PROPERTY(bool connectivityWarning READ connectivityWarning NOTIFY changed)
  Q_PROPERTY(QString dnsWarning READ dnsWarning NOTIFY changed)
  Q_PROPERTY(QString dnsSpoofingWarning READ dnsSpoofingWarning NOTIFY changed)
  Q_PROPERTY(bool pingEnabled READ pingEnabled NOTIFY changed)
  Q_PROPERTY(bool pinging READ pinging NOTIFY changed)
  Q_PROPERTY(QString pingText READ pingText NOTIFY changed)
  Q_PROPERTY(QString summaryCaption READ summaryCaption NOTIFY changed)
  Q_PROPERTY(QString summaryName READ summaryName NOTIFY changed)
  Q_PROPERTY(bool summaryAuto READ summaryAuto NOTIFY changed)
  Q_PROPERTY(QString summaryFlagCode READ summaryFlagCode NOTIFY changed)
  // Set by the home screen while it is shown: a failed connect opens the error dialog only then.
  Q_PROPERTY(bool screenShown MEMBER screen_shown_ NOTIFY changed)

 public:
  // Both must outlive the model.
  ConnectPanelModel(HomeBackend& backend, Localizer& l10n, QObject* parent = nullptr);

  QString downloadText() const { return view_.downloadText; }
  QString uploadText() const { return view_.uploadText; }
  QString latencyText() const { return view_.latencyText; }
  QString elapsed() const { return elapsed_; }
  bool buttonActive() const { return view_.buttonActive; }
  bool connected() const { return view_.connected; }
  QString statusText() const;
  QString backendLine() const { return view_.backendLine; }
  bool connectivityWarning() const { return view_.connectivityWarning; }
  QString dnsWarning() const;
  QString dnsSpoofingWarning() const;
  bool pingEnabled() const { return view_.pingEnabled; }
  bool pinging() const { return view_.pinging; }
  QString pingText() const;
  QString summaryCaption() const;
  QString summaryName() const;
  bool summaryAuto() const { return !view_.summaryName.has_value(); }
  QString summaryFlagCode() const { return view_.summaryFlagCode; }

  // The connect button: disconnects a tunnel that is up or coming up; otherwise connects to the
  // candidates, or says that a server must be chosen first.
  Q_INVOKABLE void tap();
  // The latency button: the selected server, else every server of the active subscription.
  Q_INVOKABLE void ping();
  // The error dialog's Copy: puts `text` on the clipboard and says so.
  Q_INVOKABLE void copyToClipboard(const QString& text);

 signals:
  void changed();
  // A short message for the bottom of the window.
  void message(const QString& text);
  // A connect failed with this error while the screen was shown.
  void errorDialog(const QString& error);

 private:
  void refresh();

  HomeBackend& backend_;
  Localizer& l10n_;
  PanelView view_;
  QString elapsed_;
  bool screen_shown_ = true;
  // Bumped by every tap: only the latest connect may open the dialog.
  quint64 tap_generation_ = 0;
};

}  // namespace kh::client
