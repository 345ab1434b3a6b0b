// The DNS servers screen's view models: the rows of the DNS list with the rules for enabling,
// disabling and deleting entries, and the add form with its validation. The list belongs to
// the connection service; the model reads it and hands every change back through the two
// functions it is given, so both sides apply the same rules.
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include "client/models/dns_server_entry.h"

namespace kh::client {

class DnsServerListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(int enabledCount READ enabledCount NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    LabelRole,
    // "UDP · 9.9.9.9"
    DetailRole,
    EnabledRole,
    BuiltinRole,
    // The switch of the only enabled entry cannot be turned off.
    SwitchLockedRole,
  };
  Q_ENUM(Role)

  using Read = std::function<QList<DnsServerEntry>()>;
  using Write = std::function<void(QList<DnsServerEntry>)>;

  // Both functions are required.
  DnsServerListModel(Read read, Write write, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }
  int enabledCount() const;
  QList<DnsServerEntry> entries() const { return rows_; }

  // Reads the list again; the owner calls it when the list changed elsewhere.
  Q_INVOKABLE void reload();
  // False when refused (the last enabled entry) or unknown; a refusal also emits refused().
  Q_INVOKABLE bool setEnabled(const QString& id, bool enabled);
  Q_INVOKABLE bool remove(const QString& id);
  Q_INVOKABLE QString labelOf(const QString& id) const;
  void append(DnsServerEntry entry);

 signals:
  void countChanged();
  // The key of the text that explains a refused change ("keepOneDnsServerEnabled").
  void refused(const QString& textKey);

 private:
  void apply(QList<DnsServerEntry> entries);

  Read read_;
  Write write_;
  QList<DnsServerEntry> rows_;
};

// The add sheet's form. Errors are text keys, empty while the field is valid or not yet checked;
// they are set by submit() and cleared field by field as the user edits.
class DnsServerForm : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  // "doh", "dot" or "udp".
  Q_PROPERTY(QString protocol READ protocol WRITE setProtocol NOTIFY changed)
  Q_PROPERTY(QString ip READ ip WRITE setIp NOTIFY changed)
  Q_PROPERTY(QString host READ host WRITE setHost NOTIFY changed)
  Q_PROPERTY(bool showsHost READ showsHost NOTIFY changed)
  Q_PROPERTY(QString nameError READ nameError NOTIFY changed)
  Q_PROPERTY(QString ipError READ ipError NOTIFY changed)

 public:
  using Clock = std::function<qint64()>;

  // `target` receives the new entry; `now` gives microseconds since the epoch (the wall clock
  // when empty).
  explicit DnsServerForm(DnsServerListModel& target, Clock now = {}, QObject* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& v);
  QString protocol() const;
  void setProtocol(const QString& v);
  QString ip() const { return ip_; }
  void setIp(const QString& v);
  QString host() const { return host_; }
  void setHost(const QString& v);
  bool showsHost() const { return protocol_ != DnsProtocol::udp; }
  QString nameError() const { return name_error_; }
  QString ipError() const { return ip_error_; }

  // Validates; when valid, appends the entry to the list, clears the form and emits accepted().
  Q_INVOKABLE bool submit();
  // Back to the empty form with DoH.
  Q_INVOKABLE void reset();

 signals:
  void changed();
  void accepted();

 private:
  QPointer<DnsServerListModel> target_;
  Clock now_;
  QString name_;
  DnsProtocol protocol_;
  QString ip_;
  QString host_;
  QString name_error_;
  QString ip_error_;
};

}  // namespace kh::client
