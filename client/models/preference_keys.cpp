/*
 * Builds the table that describes each preference key: its kind, default and owner. The table is
 * made on the first call to allKeys() and shared by reference afterwards, so callers see one
 * constant list for the whole run.
 */
#include "client/models/preference_keys.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "client/models/dns_server_entry.h"

namespace kh::client::prefkeys {
namespace {

// The DNS entries are stored as text that contains JSON, not as a JSON array, so their default has
// to be serialised to match Kind::text.
QString builtinDnsText() {
  QJsonArray array;
  for (const DnsServerEntry& entry : builtinDnsServerEntries()) array.append(entry.toJson());
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

}  // namespace

// A function-local static is initialised once, even with concurrent first calls, and the returned
// reference stays valid until the program's statics are destroyed.
const QList<KeyInfo>& allKeys() {
  static const QList<KeyInfo> keys = [] {
    const auto info = [](const char* key, Kind kind, QJsonValue defaultValue, const char* owner) {
      return KeyInfo{QString::fromLatin1(key), kind, std::move(defaultValue),
                     QString::fromLatin1(owner)};
    };
    // Undefined is distinct from JSON null and matches what a store returns for an absent key.
    // Note the difference below between the text "[]" and the real array used for Kind::textList.
    const QJsonValue none(QJsonValue::Undefined);
    return QList<KeyInfo>{
        info(kSubscriptions, Kind::text, QStringLiteral("[]"), "SubscriptionProvider"),
        info(kActiveId, Kind::text, none, "SubscriptionProvider"),
        info(kGlobalUpdateIntervalHours, Kind::integer, 24, "SubscriptionProvider"),
        info(kSelectedServerBySub, Kind::text, QStringLiteral("{}"), "SubscriptionProvider"),
        info(kSelectionModeBySub, Kind::text, QStringLiteral("{}"), "SubscriptionProvider"),
        info(kKillSwitchEnabled, Kind::boolean, false, "VpnService"),
        info(kDnsAutoSwitchEnabled, Kind::boolean, true, "VpnService"),
        info(kDnsServerEntries, Kind::text, builtinDnsText(), "VpnService"),
        info(kAppLocale, Kind::text, none, "LocaleProvider"),
        info(kThemeMode, Kind::text, none, "ThemeProvider"),
        info(kIsDarkTheme, Kind::boolean, false, "ThemeProvider"),
        info(kSplitTunnelMode, Kind::text, QStringLiteral("off"), "SplitTunnelProvider"),
        info(kSplitTunnelPackages, Kind::textList, QJsonArray(), "SplitTunnelProvider"),
        info(kNotificationPermissionAsked, Kind::boolean, none, "App"),
        info(kOnboardingCompleted, Kind::boolean, none, "OnboardingService"),
        info(kOnboardingSkipped, Kind::boolean, none, "OnboardingService"),
        info(kLastOnboardingVersion, Kind::text, none, "OnboardingService"),
        info(kCurrentOnboardingStep, Kind::integer, none, "OnboardingService"),
    };
  }();
  return keys;
}

}  // namespace kh::client::prefkeys
