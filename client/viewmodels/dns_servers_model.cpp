/*
 * Shows the owner's DNS entries as rows and collects new ones through a form. The rows are a copy:
 * an edit computes a new list from them, hands it to the owner's write function, then reads the
 * list back, so the owner has the last word. Rules about what may be disabled or deleted come from
 * shared functions that return an outcome with the new list. The form validates on submit and adds
 * its entry through the model, taking the same path.
 */
#include "client/viewmodels/dns_servers_model.h"

#include <QDateTime>

#include <algorithm>

#include "client/l10n/app_localizations.h"
#include "client/models/enums.h"
#include "client/services/dns_settings.h"

namespace kh::client {

namespace {

QString protocolLabel(DnsProtocol protocol) {
  switch (protocol) {
    case DnsProtocol::udp: return sameText(SameText::kProtocolUdp);
    case DnsProtocol::dot: return sameText(SameText::kProtocolDot);
    case DnsProtocol::doh: return sameText(SameText::kProtocolDoh);
  }
  return {};
}

}  // namespace

DnsServerListModel::DnsServerListModel(Read read, Write write, QObject* parent)
    : QAbstractListModel(parent), read_(std::move(read)), write_(std::move(write)) {
  reload();
}

// Picks between updating in place and a full reset by comparing ids in order. Disabling b in [a,
// b] keeps the ids and updates in place; adding c, deleting or reordering resets the view.
void DnsServerListModel::reload() {
  QList<DnsServerEntry> next = read_();
  // The four-iterator form also compares lengths, so a longer or shorter list never counts as the
  // same rows.
  const bool sameRows = std::equal(rows_.begin(), rows_.end(), next.begin(), next.end(),
                                   [](const auto& a, const auto& b) { return a.id == b.id; });
  if (sameRows) {
    // A switch changes rows in place, so the delegates (and the switch being dragged) stay.
    rows_ = std::move(next);
    // No roles are named, so views refresh all of them. The whole range is needed because
    // switching one entry can lock or unlock the switch of another. An empty list has no valid
    // index to report.
    if (!rows_.isEmpty()) emit dataChanged(index(0), index(count() - 1));
  } else {
    // The rows may change only between the begin and end calls, or views would hold indexes into
    // the old list.
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
  }
  // The enabled count may change without a change of rows.
  emit countChanged();
}

int DnsServerListModel::enabledCount() const {
  return static_cast<int>(enabledDnsServerCount(rows_));
}

int DnsServerListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant DnsServerListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const DnsServerEntry& e = rows_[index.row()];
  switch (role) {
    case IdRole: return e.id;
    case Qt::DisplayRole:
    case LabelRole: return e.label;
    case DetailRole: return protocolLabel(e.protocol) + QStringLiteral(" · ") + e.ip;
    case EnabledRole: return e.enabled;
    case BuiltinRole: return e.builtin;
    // Depends on the whole list, not on this entry alone.
    case SwitchLockedRole: return isDnsServerSwitchLocked(rows_, e.id);
    default: return {};
  }
}

// Replaces the default names, so QML reaches the label as "label" and has no name for
// Qt::DisplayRole.
QHash<int, QByteArray> DnsServerListModel::roleNames() const {
  return {{IdRole, "entryId"},      {LabelRole, "label"},     {DetailRole, "detail"},
          {EnabledRole, "entryEnabled"}, {BuiltinRole, "isBuiltin"}, {SwitchLockedRole, "switchLocked"}};
}

void DnsServerListModel::apply(QList<DnsServerEntry> entries) {
  write_(std::move(entries));
  // Shows what the owner kept rather than assuming it took the list as given.
  reload();
}

// Setting the state an entry already has returns true without a write.
bool DnsServerListModel::setEnabled(const QString& id, bool enabled) {
  DnsEnableResult result = withDnsServerEnabled(rows_, id, enabled);
  switch (result.outcome) {
    case DnsEnableOutcome::changed: apply(std::move(result.entries)); return true;
    case DnsEnableOutcome::unchanged: return true;
    case DnsEnableOutcome::keepOneEnabled:
      emit refused(textKey(Text::kKeepOneDnsServerEnabled));
      // The switch moved in QML; a reset puts it back.
      reload();
      return false;
    case DnsEnableOutcome::notFound: return false;
  }
  return false;
}

// Any outcome but deleted returns false with no write and, unlike setEnabled(), no refused()
// signal.
bool DnsServerListModel::remove(const QString& id) {
  DnsDeleteResult result = withDnsServerDeleted(rows_, id);
  if (result.outcome != DnsDeleteOutcome::deleted) return false;
  apply(std::move(result.entries));
  return true;
}

QString DnsServerListModel::labelOf(const QString& id) const {
  for (const DnsServerEntry& e : rows_) {
    if (e.id == id) return e.label;
  }
  return {};
}

void DnsServerListModel::append(DnsServerEntry entry) {
  apply(withDnsServerAdded(rows_, std::move(entry)));
}

// --- DnsServerForm --------------------------------------------------------------------------

DnsServerForm::DnsServerForm(DnsServerListModel& target, Clock now, QObject* parent)
    : QObject(parent),
      target_(&target),
      now_(now ? std::move(now) : Clock([] { return QDateTime::currentMSecsSinceEpoch() * 1000; })),
      protocol_(kDefaultNewDnsServerProtocol) {}

// Writing the same text again returns early, so it keeps the error and emits nothing; only a real
// edit clears the message.
void DnsServerForm::setName(const QString& v) {
  if (v == name_) return;
  name_ = v;
  name_error_.clear();
  emit changed();
}

QString DnsServerForm::protocol() const { return nameOf(protocol_); }

// An unknown name is ignored and the current protocol stays. The host text is kept too, so
// switching to UDP and back does not lose it.
void DnsServerForm::setProtocol(const QString& v) {
  const std::optional<DnsProtocol> parsed = fromName<DnsProtocol>(v);
  if (!parsed || *parsed == protocol_) return;
  protocol_ = *parsed;
  emit changed();
}

void DnsServerForm::setIp(const QString& v) {
  if (v == ip_) return;
  ip_ = v;
  ip_error_.clear();
  emit changed();
}

void DnsServerForm::setHost(const QString& v) {
  if (v == host_) return;
  host_ = v;
  emit changed();
}

// Both messages are set before the check, so one attempt shows every problem and also clears stale
// ones. The guarded pointer is null once the model is destroyed, and submitting then fails.
bool DnsServerForm::submit() {
  const DnsServerFormErrors errors = validateDnsServerForm(name_, ip_);
  name_error_ = errors.name ? textKey(*errors.name) : QString();
  ip_error_ = errors.ip ? textKey(*errors.ip) : QString();
  if (!errors.valid() || !target_) {
    emit changed();
    return false;
  }
  // The hostname only means something for the encrypted protocols.
  const QString host = showsHost() ? host_ : QString();
  // The current entries go in along with the time so that ids stay distinct: with the clock at 42
  // and "custom-42" taken, the next is "custom-43".
  target_->append(newCustomDnsServerEntry(target_->entries(), name_, protocol_, ip_, host, now_()));
  // Clearing comes before accepted(), so its handlers already see an empty form.
  reset();
  emit accepted();
  return true;
}

void DnsServerForm::reset() {
  name_.clear();
  ip_.clear();
  host_.clear();
  protocol_ = kDefaultNewDnsServerProtocol;
  name_error_.clear();
  ip_error_.clear();
  emit changed();
}

}  // namespace kh::client
