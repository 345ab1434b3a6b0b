/*
 * Turns the provider's subscriptions and servers into list rows, tile values and pane properties.
 * Both list models copy a snapshot in reload() whenever the provider reports a change, while the
 * pane state forwards that signal and computes its values from the provider on each read. Actions
 * go straight to the provider and become visible through its next change signal, not by touching
 * the models. The models and the pane hold the provider in a QPointer, so once it is destroyed
 * they fall back to empty or default values.
 */
#include "client/viewmodels/server_list_models.h"

#include <algorithm>

#include "client/models/enums.h"
#include "client/providers/subscription_provider.h"
#include "client/utils/country_flags.h"
#include "client/viewmodels/import_sheet.h"

namespace kh::client {

// The failure value is negative too, so it must be tested before the general check for negative
// numbers. The upper bounds are exclusive: 79 is good, 80 and 179 are fair, 180 is poor.
PingLevel pingLevelOf(int pingMs) {
  if (pingMs == Server::kMeasurementFailed) return PingLevel::unavailable;
  if (pingMs < 0) return PingLevel::pending;
  if (pingMs < 80) return PingLevel::good;
  if (pingMs < 180) return PingLevel::fair;
  return PingLevel::poor;
}

// A failed measurement shares the colour of a poor one, so only the level tells them apart.
// Without a default case the compiler can warn when a new level is not handled.
QString pingColorOf(int pingMs) {
  switch (pingLevelOf(pingMs)) {
    case PingLevel::good: return QStringLiteral("#1FB67A");
    case PingLevel::fair: return QStringLiteral("#FFB020");
    case PingLevel::poor:
    case PingLevel::unavailable: return QStringLiteral("#E5484D");
    case PingLevel::pending: break;
  }
  return {};
}

QString failureText(const QString& message) {
  return QStringLiteral("Exception: ") + message;
}

// Looks only at the first character after leading white space and does not parse the text. A share
// link with a brace further on is therefore not balanced, nor is an empty config.
bool isBalancedProfile(const QString& config) { return config.trimmed().startsWith(u'{'); }

namespace {

// QML receives these words through PingLevelRole, so a changed spelling must be changed there as
// well.
QString pingLevelName(PingLevel level) {
  switch (level) {
    case PingLevel::good: return QStringLiteral("good");
    case PingLevel::fair: return QStringLiteral("fair");
    case PingLevel::poor: return QStringLiteral("poor");
    case PingLevel::pending: return QStringLiteral("pending");
    case PingLevel::unavailable: return QStringLiteral("unavailable");
  }
  return {};
}

// Compares ids position by position, so a reordered list counts as different, and so does one of
// another length. Other fields are left out because a change in them needs only dataChanged.
template <typename T>
bool sameIds(const QList<T>& a, const QList<T>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const T& x, const T& y) { return x.id == y.id; });
}

}  // namespace

// --- SubscriptionListModel ------------------------------------------------------------------

SubscriptionListModel::SubscriptionListModel(SubscriptionProvider& provider, QObject* parent)
    : QAbstractListModel(parent), provider_(&provider) {
  connect(&provider, &SubscriptionProvider::changed, this, &SubscriptionListModel::reload);
  // Fills the rows at once, since the signal reports only later changes.
  reload();
}

void SubscriptionListModel::reload() {
  QList<Subscription> next = provider_ ? provider_->subscriptions() : QList<Subscription>{};
  if (sameIds(rows_, next)) {
    // Most notifications (refreshing, active, latency) change rows in place; the delegates stay,
    // and with them a menu or a press that is under way.
    rows_ = std::move(next);
    // Without a list of roles, dataChanged makes views read all of them again. That is needed
    // because the active and refreshing marks come from the provider, not from the copied row. An
    // empty list has no valid last index, hence the check.
    if (!rows_.isEmpty()) emit dataChanged(index(0), index(count() - 1));
    return;
  }
  // The rows may be swapped only between these two calls, because views still rely on the old rows
  // before the first and read the new ones after the second.
  beginResetModel();
  rows_ = std::move(next);
  endResetModel();
  emit countChanged();
}

// The list is flat, so an actual row, passed as parent, has no children.
int SubscriptionListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant SubscriptionListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const Subscription& s = rows_[index.row()];
  switch (role) {
    case IdRole: return s.id;
    case Qt::DisplayRole:
    case NameRole: return s.name;
    case ServerCountRole: return static_cast<int>(s.servers.size());
    case ExpiryRole: return s.expiry;
    // The active id is optional; with none set the comparison is false for the row. This value and
    // the refreshing mark are asked live, so they stay current on screen only if the provider
    // signals each change.
    case IsActiveRole: return provider_ && provider_->activeId() == s.id;
    case IsRefreshingRole: return provider_ && provider_->isRefreshing(s.id);
    default: return {};
  }
}

// Delegates bind to these names, so renaming one breaks the QML that uses it.
QHash<int, QByteArray> SubscriptionListModel::roleNames() const {
  return {{IdRole, "subscriptionId"},  {NameRole, "name"},
          {ServerCountRole, "serverCount"}, {ExpiryRole, "expiry"},
          {IsActiveRole, "isActive"},     {IsRefreshingRole, "isRefreshing"}};
}

QString SubscriptionListModel::nameOf(const QString& id) const {
  for (const Subscription& s : rows_) {
    if (s.id == id) return s.name;
  }
  return {};
}

// --- ServerListModel ------------------------------------------------------------------------

ServerListModel::ServerListModel(SubscriptionProvider& provider, QString flagBaseUrl,
                                 QObject* parent)
    : QAbstractListModel(parent), provider_(&provider), flag_base_url_(std::move(flagBaseUrl)) {
  connect(&provider, &SubscriptionProvider::changed, this, &ServerListModel::reload);
  reload();
}

// An unchanged text returns early, which avoids a needless reload. Handlers of searchTextChanged
// still see the old rows, as the filter runs after the signal.
void ServerListModel::setSearchText(const QString& text) {
  if (text == search_) return;
  search_ = text;
  emit searchTextChanged();
  reload();
}

void ServerListModel::reload() {
  // Taken before rows_ is replaced, to tell below whether the number changed.
  const int before = count();
  QList<Server> visible;
  if (provider_) {
    for (const Server& s : provider_->servers()) {
      if (search_.isEmpty() || s.displayName.contains(search_, Qt::CaseInsensitive)) {
        visible.append(s);
      }
    }
  }
  // Must be updated before either branch signals the views, because data() compares against it
  // while they read. When only the selection moves, the ids are equal and the check mark moves
  // through dataChanged. No selection is stored as an empty string.
  selected_id_ = provider_ ? provider_->selectedServerId().value_or(QString()) : QString();
  if (sameIds(rows_, visible)) {
    rows_ = std::move(visible);
    if (!rows_.isEmpty()) emit dataChanged(index(0), index(count() - 1));
    return;
  }
  // Reached when the set or order of visible ids changes. Searching "de" among "Germany DE",
  // "Sweden" and "France" leaves two of three rows and signals the count, while a mere reordering
  // resets without countChanged.
  beginResetModel();
  rows_ = std::move(visible);
  endResetModel();
  if (count() != before) emit countChanged();
}

int ServerListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const Server& s = rows_[index.row()];
  switch (role) {
    case IdRole: return s.id;
    case Qt::DisplayRole:
    case DisplayNameRole: return s.displayName;
    case FlagCodeRole: return s.flagCode;
    case FlagSourceRole: {
      // The images are the system's flag set, one file per lower-case code.
      return countryFlagAsset(s.flagCode) ? flag_base_url_ + s.flagCode.toLower() + ".svg"
                                          : QString();
    }
    case PingMsRole: return s.pingMs;
    case PingLevelRole: return pingLevelName(pingLevelOf(s.pingMs));
    case PingColorRole: return pingColorOf(s.pingMs);
    case IsBalancedRole: return isBalancedProfile(s.config);
    // The first test keeps a server with an empty id from appearing selected when nothing is.
    case IsSelectedRole: return !selected_id_.isEmpty() && s.id == selected_id_;
    default: return {};
  }
}

QHash<int, QByteArray> ServerListModel::roleNames() const {
  return {{IdRole, "serverId"},        {DisplayNameRole, "displayName"},
          {FlagCodeRole, "flagCode"},  {FlagSourceRole, "flagSource"},
          {PingMsRole, "pingMs"},      {PingLevelRole, "pingLevel"},
          {PingColorRole, "pingColor"}, {IsBalancedRole, "isBalanced"},
          {IsSelectedRole, "isSelected"}};
}

// --- ServerListPaneState --------------------------------------------------------------------

ServerListPaneState::ServerListPaneState(SubscriptionProvider& provider, QObject* parent)
    : QObject(parent), provider_(&provider) {
  connect(&provider, &SubscriptionProvider::changed, this, &ServerListPaneState::changed);
}

// Returns a copy, or nothing when no id is active or no subscription carries the active id.
std::optional<Subscription> ServerListPaneState::activeRecord() const {
  if (!provider_ || !provider_->activeId()) return std::nullopt;
  for (const Subscription& s : provider_->subscriptions()) {
    if (s.id == *provider_->activeId()) return s;
  }
  return std::nullopt;
}

bool ServerListPaneState::hasSubscriptions() const {
  return provider_ && !provider_->subscriptions().isEmpty();
}

bool ServerListPaneState::measuring() const {
  return provider_ && provider_->isMeasuringActiveSubscription();
}

QString ServerListPaneState::announce() const {
  const std::optional<Subscription> s = activeRecord();
  return s ? s->announce.value_or(QString()) : QString();
}

// The link passes through openableSubscriptionLink() first, so QML gets an empty string for a
// refused one such as "javascript:alert(1)".
QString ServerListPaneState::supportUrl() const {
  const std::optional<Subscription> s = activeRecord();
  if (!s) return {};
  const std::optional<QUrl> url = openableSubscriptionLink(s->supportUrl);
  return url ? url->toString() : QString();
}

bool ServerListPaneState::showAnnounceCard() const {
  // A link the desktop may not open is left out, and a card with nothing else is not shown.
  return !announce().isEmpty() || !supportUrl().isEmpty();
}

// Automatic means that no server id is selected; a destroyed provider counts as automatic too.
bool ServerListPaneState::autoSelected() const {
  return !provider_ || !provider_->selectedServerId();
}

bool ServerListPaneState::showModeToggle() const {
  return provider_ && provider_->activeSubscriptionHasRoutedJson();
}

QString ServerListPaneState::selectionMode() const {
  return provider_ ? provider_->selectionModeName() : nameOf(ServerSelectionMode::fastest);
}

void ServerListPaneState::activate(const QString& subscriptionId) {
  if (provider_) provider_->setActive(subscriptionId);
}

void ServerListPaneState::selectServer(const QString& serverId) {
  if (provider_) provider_->selectServer(serverId);
}

void ServerListPaneState::selectAuto() {
  if (provider_) provider_->selectServer(std::nullopt);
}

// A name that is no ServerSelectionMode is ignored and the current mode stays.
void ServerListPaneState::setSelectionMode(const QString& mode) {
  const std::optional<ServerSelectionMode> parsed = fromName<ServerSelectionMode>(mode);
  if (provider_ && parsed) provider_->setSelectionMode(*parsed);
}

void ServerListPaneState::removeSubscription(const QString& subscriptionId) {
  if (provider_) provider_->removeSubscription(subscriptionId);
}

void ServerListPaneState::refresh(const QString& subscriptionId) {
  if (!provider_) return;
  // The callback may run after the pane is gone, so it holds a QPointer and checks it before
  // emitting. Success emits nothing here; new data arrives through the provider's change signal.
  provider_->refreshSubscription(subscriptionId, [self = QPointer(this)](Result<int> result) {
    if (self && !result) emit self->refreshFailed(failureText(result.errorMessage()));
  });
}

}  // namespace kh::client

namespace kh::client {

// The four objects are children of this one and are deleted with it, so the raw pointers need no
// cleanup and must not be deleted elsewhere.
ServerListViewModels::ServerListViewModels(SubscriptionProvider& provider, QString flagBaseUrl,
                                           std::chrono::milliseconds importCloseDelay,
                                           QObject* parent)
    : QObject(parent),
      rows_(new SubscriptionListModel(provider, this)),
      servers_(new ServerListModel(provider, std::move(flagBaseUrl), this)),
      pane_(new ServerListPaneState(provider, this)),
      import_sheet_(new SubscriptionImportSheet(provider, importCloseDelay, this)) {}

QObject* ServerListViewModels::rows() const { return rows_; }
QObject* ServerListViewModels::servers() const { return servers_; }
QObject* ServerListViewModels::pane() const { return pane_; }
// The header only forward-declares SubscriptionImportSheet, so the conversion to QObject* has to
// be made here, where the class is defined.
QObject* ServerListViewModels::importSheet() const { return import_sheet_; }

}  // namespace kh::client
