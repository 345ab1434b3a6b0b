// The server list's view models: the subscription rows, the server tiles of the active
// subscription filtered by the search text, and the pane's state around them (banners, the
// automatic-selection tile, the routing/fastest toggle). All of them read SubscriptionProvider
// and follow its changed(); QML binds to their roles and properties and calls their methods.
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <optional>

#include "client/models/server.h"
#include "client/models/subscription.h"

namespace kh::client {

class SubscriptionProvider;

// Latency bands of the server tiles.
enum class PingLevel { good, fair, poor, pending, unavailable };
PingLevel pingLevelOf(int pingMs);
// "#1FB67A", "#FFB020", "#E5484D" for the measured bands and "unavailable"; empty for pending.
QString pingColorOf(int pingMs);
// A profile that is a full configuration object balances several servers; its measured latency
// is the fallback path's.
bool isBalancedProfile(const QString& config);

// How a failure of the subscription logic reads on the screen: "Exception: " + its message.
QString failureText(const QString& message);

class SubscriptionListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    NameRole,
    ServerCountRole,
    ExpiryRole,
    IsActiveRole,
    IsRefreshingRole,
  };
  Q_ENUM(Role)

  explicit SubscriptionListModel(SubscriptionProvider& provider, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }

  // The name of a subscription, for the delete question; empty for an unknown id.
  Q_INVOKABLE QString nameOf(const QString& id) const;

 signals:
  void countChanged();

 private:
  void reload();

  QPointer<SubscriptionProvider> provider_;
  QList<Subscription> rows_;
};

class ServerListModel : public QAbstractListModel {
  Q_OBJECT
  // Servers whose display name does not contain it, ignoring case, are left out.
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    DisplayNameRole,
    FlagCodeRole,
    // The base URL + "de.svg" for a country with a flag image; of the flag image, empty when the code has none.
    FlagSourceRole,
    PingMsRole,
    // A PingLevel name: "good", "fair", "poor", "pending", "unavailable".
    PingLevelRole,
    PingColorRole,
    IsBalancedRole,
    IsSelectedRole,
  };
  Q_ENUM(Role)

  // `flagBaseUrl` names the directory of the flag images ("file:///usr/share/iso-flags-svg/
  // country-4x3/"), which holds one "<code>.svg" per country.
  explicit ServerListModel(SubscriptionProvider& provider, QString flagBaseUrl = {},
                           QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }

  QString searchText() const { return search_; }
  void setSearchText(const QString& text);

 signals:
  void searchTextChanged();
  void countChanged();

 private:
  void reload();

  QPointer<SubscriptionProvider> provider_;
  QString flag_base_url_;
  QString search_;
  QList<Server> rows_;
  QString selected_id_;
};

// The pane's values that are not lists, and its actions.
class ServerListPaneState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasSubscriptions READ hasSubscriptions NOTIFY changed)
  Q_PROPERTY(bool measuring READ measuring NOTIFY changed)
  Q_PROPERTY(QString announce READ announce NOTIFY changed)
  // Only links the desktop may open (http, https, tg); empty otherwise. QML opens it with
  // Qt.openUrlExternally, the desktop's default handler.
  Q_PROPERTY(QString supportUrl READ supportUrl NOTIFY changed)
  Q_PROPERTY(bool showAnnounceCard READ showAnnounceCard NOTIFY changed)
  Q_PROPERTY(bool autoSelected READ autoSelected NOTIFY changed)
  Q_PROPERTY(bool showModeToggle READ showModeToggle NOTIFY changed)
  // "routing" or "fastest".
  Q_PROPERTY(QString selectionMode READ selectionMode NOTIFY changed)

 public:
  explicit ServerListPaneState(SubscriptionProvider& provider, QObject* parent = nullptr);

  bool hasSubscriptions() const;
  bool measuring() const;
  QString announce() const;
  QString supportUrl() const;
  bool showAnnounceCard() const;
  bool autoSelected() const;
  bool showModeToggle() const;
  QString selectionMode() const;

  Q_INVOKABLE void activate(const QString& subscriptionId);
  Q_INVOKABLE void selectServer(const QString& serverId);
  Q_INVOKABLE void selectAuto();
  Q_INVOKABLE void setSelectionMode(const QString& mode);
  Q_INVOKABLE void removeSubscription(const QString& subscriptionId);
  // A failure is announced with refreshFailed(the failure's text).
  Q_INVOKABLE void refresh(const QString& subscriptionId);

 signals:
  void changed();
  void refreshFailed(const QString& error);

 private:
  // The subscription whose id is the active id; not the provider's fallback to the first.
  std::optional<Subscription> activeRecord() const;

  QPointer<SubscriptionProvider> provider_;
};

}  // namespace kh::client

namespace kh::client {

class SubscriptionImportSheet;

// The server list's and the import sheet's view models over one provider, made together so
// that the application and the QML tests hand the screens the same set.
class ServerListViewModels : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* rows READ rows CONSTANT)
  Q_PROPERTY(QObject* servers READ servers CONSTANT)
  Q_PROPERTY(QObject* pane READ pane CONSTANT)
  Q_PROPERTY(QObject* importSheet READ importSheet CONSTANT)

 public:
  ServerListViewModels(SubscriptionProvider& provider, QString flagBaseUrl,
                       std::chrono::milliseconds importCloseDelay, QObject* parent = nullptr);

  QObject* rows() const;
  QObject* servers() const;
  QObject* pane() const;
  QObject* importSheet() const;

 private:
  SubscriptionListModel* rows_;
  ServerListModel* servers_;
  ServerListPaneState* pane_;
  SubscriptionImportSheet* import_sheet_;
};

}  // namespace kh::client
