/*
 * Holds the split-tunnel mode and package list in memory, read once from the preference store when
 * built. Each setter updates the memory, then writes the store, then signals if the value differs,
 * and returns the write's result.
 */
#include "client/providers/split_tunnel_provider.h"

#include "client/models/preference_keys.h"

namespace kh::client {
namespace {

QStringList Distinct(QStringList list) {
  list.removeDuplicates();
  return list;
}

}  // namespace

SplitTunnelProvider::SplitTunnelProvider(PreferenceStore& store, QObject* parent)
    : QObject(parent), store_(store) {
  std::optional<QString> mode = store_.getString(QString::fromLatin1(prefkeys::kSplitTunnelMode));
  // A missing or unknown name both end as off.
  mode_ = (mode ? fromName<SplitMode>(*mode) : std::nullopt).value_or(SplitMode::off);
  packages_ = Distinct(store_.getStringList(QString::fromLatin1(prefkeys::kSplitTunnelPackages))
                           .value_or(QStringList{}));
}

StoreResult SplitTunnelProvider::setMode(SplitMode mode) {
  const bool differs = mode != mode_;
  // Set before the write, so the choice applies even when storing fails.
  mode_ = mode;
  StoreResult stored =
      store_.setString(QString::fromLatin1(prefkeys::kSplitTunnelMode), nameOf(mode));
  if (differs) emit changed();
  return stored;
}

StoreResult SplitTunnelProvider::setEnabledPackages(const QStringList& packages) {
  QStringList next = Distinct(packages);
  // Order counts: the same packages rearranged are a change.
  const bool differs = next != packages_;
  packages_ = std::move(next);
  StoreResult stored =
      store_.setStringList(QString::fromLatin1(prefkeys::kSplitTunnelPackages), packages_);
  if (differs) emit changed();
  return stored;
}

}  // namespace kh::client
