// The complete set of keys under which the client stores its state, with the kind of value
// each holds, its default when absent and the state holder that owns it. Only the owner writes
// a key; the owner rewrites the whole value after every change.
#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>

namespace kh::client::prefkeys {

// JSON array of Subscription objects, in list order.
inline constexpr char kSubscriptions[] = "subscription_provider.subscriptions";
// Id of the active subscription; removed when there is none.
inline constexpr char kActiveId[] = "subscription_provider.active_id";
// Auto-update interval in hours for subscriptions without their own.
inline constexpr char kGlobalUpdateIntervalHours[] =
    "subscription_provider.global_update_interval_hours";
// JSON object: subscription id -> selected server id or null.
inline constexpr char kSelectedServerBySub[] = "subscription_provider.selected_server_by_sub";
// JSON object: subscription id -> "fastest" or "routing".
inline constexpr char kSelectionModeBySub[] = "subscription_provider.selection_mode_by_sub";
inline constexpr char kKillSwitchEnabled[] = "vpn_service.killSwitchEnabled";
inline constexpr char kDnsAutoSwitchEnabled[] = "vpn_service.dnsAutoSwitchEnabled";
// JSON array of DnsServerEntry objects.
inline constexpr char kDnsServerEntries[] = "vpn_service.dnsServerEntries";
// Code of the chosen interface language; absent: follow the system.
inline constexpr char kAppLocale[] = "app_locale";
// "system", "light" or "dark".
inline constexpr char kThemeMode[] = "themeMode";
// True exactly when the theme choice is dark.
inline constexpr char kIsDarkTheme[] = "isDarkTheme";
// SplitMode name.
inline constexpr char kSplitTunnelMode[] = "splitTunnelMode";
// Identifiers of the applications selected for split tunnelling.
inline constexpr char kSplitTunnelPackages[] = "splitTunnelPackages";
// Read at start, never written on this platform.
inline constexpr char kNotificationPermissionAsked[] = "notification_permission.asked";
// The onboarding keys are read at start only.
inline constexpr char kOnboardingCompleted[] = "vpnclient_onboarding_completed";
inline constexpr char kOnboardingSkipped[] = "vpnclient_onboarding_skipped";
inline constexpr char kLastOnboardingVersion[] = "vpnclient_last_onboarding_version";
inline constexpr char kCurrentOnboardingStep[] = "vpnclient_current_onboarding_step";

enum class Kind { text, integer, boolean, textList };

struct KeyInfo {
  QString key;
  Kind kind;
  // The value that applies when the key is absent; undefined where the absence itself is the
  // default (no active subscription, the system language, the theme rule, read-only keys).
  QJsonValue defaultValue;
  // The state holder that writes the key.
  QString owner;
};

// All eighteen keys, in the order above.
const QList<KeyInfo>& allKeys();

}  // namespace kh::client::prefkeys
