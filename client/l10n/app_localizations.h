// The client's interface texts in English and Russian.
//
// Screens take every user-facing text from the table of the current language: the plain texts by
// their `Text` id (or by key from QML), the texts built from values by the functions of
// `AppLocalizations`. A few texts read the same in both languages (product name, language names,
// protocol labels); they are `SameText` values. Messages produced by the client logic (import and
// fetch errors, the daemon's messages, log entries) are English only and are not in the tables.
#pragma once

#include <QString>
#include <QStringView>
#include <cstddef>
#include <optional>

class QLocale;

namespace kh::client {

// Every plain text of the tables. The keys (`textKey`) are the same in both languages.
enum class Text {
  kAbout,
  kAdd,
  kAddDnsServer,
  kAddFromClipboard,
  kAddSubscription,
  kAllServers,
  kIpAddressRequired,
  kKeepOneDnsServerEnabled,
  kAutoSelect,
  kAutoSwitchDns,
  kAutoUpdate,
  kAutoUpdateInterval,
  kBlockTrafficIfVpnDrops,
  kCameraUnavailable,
  kCameraPermissionRequired,
  kCancel,
  kClipboardEmpty,
  kConnect,
  kConnected,
  kConnectedNoTraffic,
  kConnecting,
  kConnectionError,
  kCopiedToClipboard,
  kCopy,
  kDnsNotResolving,
  kDnsSlow,
  kDnsCertificateInvalid,
  kDnsServers,
  kDark,
  kDelete,
  kDeleteDnsServerTitle,
  kDeleteSubscription,
  kDisconnect,
  kDisconnected,
  kDisconnecting,
  kDisplayNameOptional,
  kEnterServerName,
  kEnterValidIp,
  kFastest,
  kFetchingServers,
  kAutoUpdateIntervalSubtitle,
  kHaveSubscriptionLink,
  kIpAddress,
  kImportSubscription,
  kLanguage,
  kHostnameHint,
  kLight,
  kMeasuringServers,
  kName,
  kNoActiveSubscription,
  kOk,
  kPaste,
  kPasteHelper,
  kPing,
  kPinging,
  kPointCameraAtQr,
  kProtocol,
  kQuit,
  kAutoUpdateSubtitle,
  kRefreshSubscription,
  kResetSettings,
  kRouting,
  kScanQrCode,
  kSearch,
  kSelectServerFirst,
  kSelectedServer,
  kServer,
  kServerHostname,
  kSettings,
  kShowWindow,
  kSubscribeBanner,
  kSubscriptionUrlLabel,
  kSystem,
  kTapToPickDifferentFile,
  kTapToPickFile,
  kTapToScanQr,
  kTelegramSupport,
  kTheme,
  kBalancedProfileNote,
  kRoutedSubscriptionNote,
  kToggleFlashlight,
  kDnsAutoSwitchSubtitle,
  kUnavailable,
  kYourLocation,
  kIpAddressHint,
  kDnsNameHint,
};
inline constexpr std::size_t kTextCount = static_cast<std::size_t>(Text::kDnsNameHint) + 1;

// Texts that both languages write alike.
enum class SameText {
  kProductName,
  kKillSwitch,
  kSectionConnection,
  kSectionAppearance,
  kSectionSubscription,
  kSectionAbout,
  kAuto,
  kAutoSystem,
  kLanguageEnglish,
  kLanguageRussian,
  kMethodUrl,
  kMethodFile,
  kServersSuffix,
  kProtocolUdp,
  kProtocolDot,
  kProtocolDoh,
  kAnonymous,
  kPendingLatency,
  kDisplayNameHint,
};
inline constexpr std::size_t kSameTextCount =
    static_cast<std::size_t>(SameText::kDisplayNameHint) + 1;

// The lower camel case key of a text ("addDnsServer"), and back; nullopt for an unknown key.
QString textKey(Text id);
std::optional<Text> textForKey(QStringView key);
QString sameTextKey(SameText id);
std::optional<SameText> sameTextForKey(QStringView key);
QString sameText(SameText id);

// One language's table. Each implementation is stateless; `lookupAppLocalizations` hands out
// the one instance of each.
class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;

  // The canonical language code: "en" or "ru".
  virtual QString languageCode() const = 0;

  virtual QString text(Text id) const = 0;

  // "Backend: proxy-de · 42 ms": the outbound in use and its measured delay.
  virtual QString activeBackend(const QString& tag, long long delayMs) const = 0;
  // "3 enabled": the number of enabled DNS servers.
  virtual QString dnsEnabledCount(long long count) const = 0;
  // "24h": an auto-update interval.
  virtual QString intervalHours(long long hours) const = 0;
  // A failed refresh of a subscription, followed by the failure's text.
  virtual QString refreshFailed(const QString& error) const = 0;
  // A failed import from the tray, followed by the failure's text.
  virtual QString addFailed(const QString& error) const = 0;
  // The question before a subscription and its servers are deleted.
  virtual QString deleteSubscriptionQuestion(const QString& name) const = 0;
  // The question before a DNS server is deleted.
  virtual QString deleteDnsServerQuestion(const QString& label) const = 0;
  // How many servers an import added, with the language's plural form.
  virtual QString serversImported(long long count) const = 0;
};

class AppLocalizationsEn final : public AppLocalizations {
 public:
  QString languageCode() const override;
  QString text(Text id) const override;
  QString activeBackend(const QString& tag, long long delayMs) const override;
  QString dnsEnabledCount(long long count) const override;
  QString intervalHours(long long hours) const override;
  QString refreshFailed(const QString& error) const override;
  QString addFailed(const QString& error) const override;
  QString deleteSubscriptionQuestion(const QString& name) const override;
  QString deleteDnsServerQuestion(const QString& label) const override;
  QString serversImported(long long count) const override;
};

class AppLocalizationsRu final : public AppLocalizations {
 public:
  QString languageCode() const override;
  QString text(Text id) const override;
  QString activeBackend(const QString& tag, long long delayMs) const override;
  QString dnsEnabledCount(long long count) const override;
  QString intervalHours(long long hours) const override;
  QString refreshFailed(const QString& error) const override;
  QString addFailed(const QString& error) const override;
  QString deleteSubscriptionQuestion(const QString& name) const override;
  QString deleteDnsServerQuestion(const QString& label) const override;
  QString serversImported(long long count) const override;
};

// Russian plural categories of whole numbers: one (1, 21, 101, …), few (2–4, 22–24, … but not
// 12–14) and many (everything else, 0 and 11–14 included).
enum class RussianPlural { kOne, kFew, kMany };
RussianPlural russianPluralOf(long long n);

// A language code in canonical form: lower case, with deprecated ISO 639 codes replaced by their
// current ones ("iw" becomes "he"). Only a bare language code is a code; "en-US" stays as it is
// apart from case and is then not a supported language.
QString canonicalLanguageCode(QStringView code);

// True for the codes that have a table: "en" and "ru" (in canonical form).
bool isSupportedLanguage(QStringView code);

// The language the screens use: the chosen one when set and supported, otherwise the system's
// preferred language when it is English or Russian, otherwise English.
QString resolveLanguage(const std::optional<QString>& chosen, const QLocale& system);

// The table of a language; English for every code without a table.
const AppLocalizations& lookupAppLocalizations(QStringView languageCode);

}  // namespace kh::client
