/*
 * Derives the connect panel's texts and flags from a snapshot of the backend's state and carries
 * out the panel's actions. Each backend or language change rebuilds the whole view and emits one
 * signal, on which QML reads the properties again. Actions go to the backend and do not touch the
 * view; their effect comes back through the backend's change signal.
 */
#include "client/app/connect_panel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonValue>

#include "client/l10n/localizer.h"

namespace kh::client {

namespace {

// Shown while connected for a figure that has no measurement yet.
const QString kUnknownFigure = QStringLiteral("—");

// The active outbound's delay wins over the selected server's last ping. A missing `delayMs` reads
// as 0 and shows "0 ms", while a negative `pingMs` counts as no measurement and gives the dash.
QString latencyOf(const PanelInputs& in) {
  if (in.activeBackend) {
    return QString::number(in.activeBackend->value(QStringLiteral("delayMs")).toInteger(0)) +
           QStringLiteral(" ms");
  }
  if (in.selectedServer && in.selectedServer->pingMs >= 0)
    return QString::number(in.selectedServer->pingMs) + QStringLiteral(" ms");
  return kUnknownFigure;
}

}  // namespace

// 2340000 gives "2.3 MB/s". Zero and negative rates give "0 MB/s", but a small positive rate such
// as 40000 rounds to "0.0 MB/s".
QString formatRate(double bytesPerSecond) {
  const double mb = bytesPerSecond / 1e6;
  if (mb <= 0) return QStringLiteral("0 MB/s");
  return QString::number(mb, 'f', 1) + QStringLiteral(" MB/s");
}

PanelView connectPanelView(const PanelInputs& in, const AppLocalizations& texts) {
  PanelView v;
  v.connected = in.status == ConnectionStatus::connected;
  // Active while connecting as well, matching tap(), which disconnects in both states.
  v.buttonActive = v.connected || in.status == ConnectionStatus::connecting;
  if (v.connected) {
    v.downloadText = in.downloadBytesPerSecond ? formatRate(*in.downloadBytesPerSecond) : kUnknownFigure;
    v.uploadText = in.uploadBytesPerSecond ? formatRate(*in.uploadBytesPerSecond) : kUnknownFigure;
    v.latencyText = latencyOf(in);
  } else {
    v.downloadText = v.uploadText = QStringLiteral("0 MB/s");
    v.latencyText = QStringLiteral("0 ms");
  }

  // Checked before the status, because the flag overrides whatever status is reported at that
  // time.
  if (in.isDisconnecting) {
    v.statusText = Text::kDisconnecting;
  } else {
    switch (in.status) {
      case ConnectionStatus::disconnected: v.statusText = Text::kDisconnected; break;
      case ConnectionStatus::connecting: v.statusText = Text::kConnecting; break;
      case ConnectionStatus::connected: v.statusText = Text::kConnected; break;
      case ConnectionStatus::error: v.statusText = Text::kConnectionError; break;
    }
  }

  // The backend line and the warnings describe a running tunnel; in other states they keep their
  // hidden defaults. An absent health value equals none of the enum values, so it raises no
  // warning.
  if (v.connected) {
    if (in.activeBackend) {
      const QJsonValue tag = in.activeBackend->value(QStringLiteral("outboundTag"));
      v.backendLine = texts.activeBackend(tag.isString() ? tag.toString() : QStringLiteral("?"),
                                          in.activeBackend->value(QStringLiteral("delayMs")).toInteger(0));
    }
    v.connectivityWarning = in.connectivity == ConnectivityStatus::failed;
    if (in.dnsHealth == DnsHealthStatus::failed) v.dnsWarning = Text::kDnsNotResolving;
    if (in.dnsHealth == DnsHealthStatus::slow) v.dnsWarning = Text::kDnsSlow;
    v.dnsSpoofingWarning = in.dnsCertificate == DnsCertCheckResult::certificateInvalid;
  }

  v.pinging = in.measuringActiveSubscription;
  // Blocks a second measurement while one runs, and any measurement when there are no servers.
  v.pingEnabled = !v.pinging && !in.activeServersEmpty;
  if (in.selectedServer) {
    v.summaryName = in.selectedServer->displayName;
    v.summaryFlagCode = in.selectedServer->flagCode;
  }
  return v;
}

ConnectPanelModel::ConnectPanelModel(HomeBackend& backend, Localizer& l10n, QObject* parent)
    : QObject(parent), backend_(backend), l10n_(l10n) {
  connect(&backend_, &HomeBackend::changed, this, &ConnectPanelModel::refresh);
  connect(&l10n_, &Localizer::languageChanged, this, &ConnectPanelModel::refresh);
  // Fills the view at construction, before any signal has arrived.
  refresh();
}

void ConnectPanelModel::refresh() {
  const PanelInputs in = backend_.inputs();
  // `backendLine` is stored as finished text, so a language change needs this recomputation. The
  // status and DNS texts are stored as keys and translated when read.
  view_ = connectPanelView(in, l10n_.table());
  elapsed_ = in.formattedConnectionTime;
  emit changed();
}

QString ConnectPanelModel::statusText() const { return l10n_.table().text(view_.statusText); }

QString ConnectPanelModel::dnsWarning() const {
  return view_.dnsWarning ? l10n_.table().text(*view_.dnsWarning) : QString();
}

QString ConnectPanelModel::dnsSpoofingWarning() const {
  return view_.dnsSpoofingWarning ? l10n_.table().text(Text::kDnsCertificateInvalid) : QString();
}

QString ConnectPanelModel::pingText() const {
  return l10n_.table().text(view_.pinging ? Text::kPinging : Text::kPing);
}

QString ConnectPanelModel::summaryCaption() const { return l10n_.table().text(Text::kYourLocation); }

QString ConnectPanelModel::summaryName() const {
  return view_.summaryName.value_or(l10n_.table().text(Text::kAutoSelect));
}

void ConnectPanelModel::tap() {
  // Asks the backend for the current status instead of using the cached view.
  const ConnectionStatus status = backend_.inputs().status;
  if (status == ConnectionStatus::connected || status == ConnectionStatus::connecting) {
    backend_.disconnect();
    return;
  }
  QList<Server> candidates = backend_.candidates();
  if (candidates.isEmpty()) {
    emit message(l10n_.table().text(Text::kSelectServerFirst));
    return;
  }
  // Marks this attempt. If attempt 1 is still pending when a later tap starts attempt 2, the late
  // failure of 1 no longer matches the counter and opens no dialog.
  const quint64 generation = ++tap_generation_;
  backend_.connectToCandidates(std::move(candidates), true,
                               [self = QPointer(this), generation](bool connected) {
                                 // The model may be destroyed before the callback runs; QPointer
                                 // is then null, so it must be tested before the members are read.
                                 if (!self || connected || generation != self->tap_generation_) return;
                                 if (!self->screen_shown_) return;
                                 if (std::optional<QString> error = self->backend_.lastError())
                                   emit self->errorDialog(*error);
                               });
}

void ConnectPanelModel::ping() {
  // QML can call this directly, so the guard holds even if the button is not disabled.
  if (!view_.pingEnabled) return;
  if (std::optional<Server> selected = backend_.inputs().selectedServer)
    backend_.refreshPing(selected->id);
  else
    backend_.refreshAllPings();
}

void ConnectPanelModel::copyToClipboard(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
  emit message(l10n_.table().text(Text::kCopiedToClipboard));
}

}  // namespace kh::client
