/*
 * Supplies the interface texts in English and Russian and decides which language applies. Fixed
 * texts sit in two compile-time tables whose row order is checked against their enumerations; the
 * first lookup that needs them converts them to QStrings and key hashes, which later lookups
 * share. Sentences with a number, name or error are assembled by the two language classes, and the
 * Russian server count takes its wording from russianPluralOf. resolveLanguage settles on a
 * language code, and lookupAppLocalizations turns a code into one of two long-lived objects.
 */
#include "client/l10n/app_localizations.h"

#include <QHash>
#include <QLocale>
#include <QStringList>
#include <array>

namespace kh::client {
namespace {

// One row of the translated table. The key is read as Latin-1 and must stay ASCII, while en and ru
// are read as UTF-8. The pointers refer to string literals, which live as long as the program.
struct PlainEntry {
  Text id;
  const char* key;
  const char* en;
  const char* ru;
};

// Both languages side by side, so that a text and its translation are reviewed together. The
// sources are UTF-8; the dashes, ellipses, guillemets, "ё" and the Cyrillic "ОК" are meant.
// clang-format off
constexpr std::array<PlainEntry, kTextCount> kPlain{{
    {Text::kAbout, "about", "About", "О приложении"},
    {Text::kAdd, "add", "Add", "Добавить"},
    {Text::kAddDnsServer, "addDnsServer", "Add DNS server", "Добавить DNS-сервер"},
    {Text::kAddFromClipboard, "addFromClipboard", "Add from clipboard", "Добавить из буфера обмена"},
    {Text::kAddSubscription, "addSubscription", "Add subscription", "Добавить подписку"},
    {Text::kAllServers, "allServers", "All servers", "Все серверы"},
    {Text::kIpAddressRequired, "ipAddressRequired", "An IP address is required", "Укажите IP-адрес"},
    {Text::kKeepOneDnsServerEnabled, "keepOneDnsServerEnabled", "At least one DNS server must stay enabled", "Должен остаться включён хотя бы один DNS-сервер"},
    {Text::kAutoSelect, "autoSelect", "Auto-select", "Авто-выбор"},
    {Text::kAutoSwitchDns, "autoSwitchDns", "Auto-switch DNS", "Автопереключение DNS"},
    {Text::kAutoUpdate, "autoUpdate", "Auto-update", "Автообновление"},
    {Text::kAutoUpdateInterval, "autoUpdateInterval", "Auto-update interval", "Интервал автообновления"},
    {Text::kBlockTrafficIfVpnDrops, "blockTrafficIfVpnDrops", "Block traffic if VPN drops", "Блокировать трафик при разрыве VPN"},
    {Text::kCameraUnavailable, "cameraUnavailable", "Camera is unavailable on this device.", "Камера недоступна на этом устройстве."},
    {Text::kCameraPermissionRequired, "cameraPermissionRequired", "Camera permission is required to scan a QR code. Enable it in your device's app settings.", "Для сканирования QR-кода нужен доступ к камере. Разрешите его в настройках приложения на устройстве."},
    {Text::kCancel, "cancel", "Cancel", "Отмена"},
    {Text::kClipboardEmpty, "clipboardEmpty", "Clipboard is empty", "Буфер обмена пуст"},
    {Text::kConnect, "connect", "Connect", "Подключить"},
    {Text::kConnected, "connected", "Connected", "Подключено"},
    {Text::kConnectedNoTraffic, "connectedNoTraffic", "Connected, but no real traffic is passing through this server — try a different server", "Подключено, но реальный трафик через этот сервер не проходит — попробуйте другой сервер"},
    {Text::kConnecting, "connecting", "Connecting…", "Подключение…"},
    {Text::kConnectionError, "connectionError", "Connection error", "Ошибка подключения"},
    {Text::kCopiedToClipboard, "copiedToClipboard", "Copied to clipboard", "Скопировано в буфер обмена"},
    {Text::kCopy, "copy", "Copy", "Копировать"},
    {Text::kDnsNotResolving, "dnsNotResolving", "DNS isn't resolving through this server", "DNS не резолвится через этот сервер"},
    {Text::kDnsSlow, "dnsSlow", "DNS resolution through this server is slow", "DNS через этот сервер отвечает медленно"},
    {Text::kDnsCertificateInvalid, "dnsCertificateInvalid", "DNS server certificate didn't validate — possible interception on your network", "Сертификат DNS-сервера не прошёл проверку — возможен перехват трафика в вашей сети"},
    {Text::kDnsServers, "dnsServers", "DNS servers", "DNS-серверы"},
    {Text::kDark, "dark", "Dark", "Тёмная"},
    {Text::kDelete, "delete", "Delete", "Удалить"},
    {Text::kDeleteDnsServerTitle, "deleteDnsServerTitle", "Delete DNS server?", "Удалить DNS-сервер?"},
    {Text::kDeleteSubscription, "deleteSubscription", "Delete subscription", "Удалить подписку"},
    {Text::kDisconnect, "disconnect", "Disconnect", "Отключить"},
    {Text::kDisconnected, "disconnected", "Disconnected", "Отключено"},
    {Text::kDisconnecting, "disconnecting", "Disconnecting…", "Отключение…"},
    {Text::kDisplayNameOptional, "displayNameOptional", "Display name (optional)", "Отображаемое имя (опционально)"},
    {Text::kEnterServerName, "enterServerName", "Enter a name for this server", "Введите название сервера"},
    {Text::kEnterValidIp, "enterValidIp", "Enter a valid IPv4 or IPv6 address", "Введите корректный IPv4 или IPv6 адрес"},
    {Text::kFastest, "fastest", "Fastest", "Самый быстрый"},
    {Text::kFetchingServers, "fetchingServers", "Fetching servers…", "Загружаем серверы…"},
    {Text::kAutoUpdateIntervalSubtitle, "autoUpdateIntervalSubtitle", "How often subscriptions without their own update interval refresh", "Как часто обновляются подписки без собственного интервала обновления"},
    {Text::kHaveSubscriptionLink, "haveSubscriptionLink", "I already have a subscription link", "У меня уже есть ссылка на подписку"},
    {Text::kIpAddress, "ipAddress", "IP address", "IP-адрес"},
    {Text::kImportSubscription, "importSubscription", "Import subscription", "Импортировать подписку"},
    {Text::kLanguage, "language", "Language", "Язык"},
    {Text::kHostnameHint, "hostnameHint", "Leave empty to use the IP address", "Оставьте пустым, чтобы использовать IP-адрес"},
    {Text::kLight, "light", "Light", "Светлая"},
    {Text::kMeasuringServers, "measuringServers", "Measuring servers…", "Проверка серверов…"},
    {Text::kName, "name", "Name", "Название"},
    {Text::kNoActiveSubscription, "noActiveSubscription", "No active subscription", "Нет активной подписки"},
    {Text::kOk, "ok", "OK", "ОК"},
    {Text::kPaste, "paste", "Paste", "Вставить"},
    {Text::kPasteHelper, "pasteHelper", "Paste a subscription URL, or a single server link/code (vless://, vmess://, ss://, trojan://…)", "Вставьте URL подписки или отдельную ссылку/код сервера (vless://, vmess://, ss://, trojan://…)"},
    {Text::kPing, "ping", "Ping", "Пинг"},
    {Text::kPinging, "pinging", "Pinging…", "Проверка…"},
    {Text::kPointCameraAtQr, "pointCameraAtQr", "Point the camera at a subscription QR code", "Наведите камеру на QR-код подписки"},
    {Text::kProtocol, "protocol", "Protocol", "Протокол"},
    {Text::kQuit, "quit", "Quit", "Выйти"},
    {Text::kAutoUpdateSubtitle, "autoUpdateSubtitle", "Refresh server list every 24h", "Обновлять список серверов каждые 24ч"},
    {Text::kRefreshSubscription, "refreshSubscription", "Refresh subscription", "Обновить подписку"},
    {Text::kResetSettings, "resetSettings", "Reset settings", "Сбросить настройки"},
    {Text::kRouting, "routing", "Routing", "Маршрутизация"},
    {Text::kScanQrCode, "scanQrCode", "Scan QR code", "Сканировать QR"},
    {Text::kSearch, "search", "Search", "Поиск"},
    {Text::kSelectServerFirst, "selectServerFirst", "Select a server first", "Сначала выберите сервер"},
    {Text::kSelectedServer, "selectedServer", "Selected server", "Выбранный сервер"},
    {Text::kServer, "server", "Server", "Сервер"},
    {Text::kServerHostname, "serverHostname", "Server hostname", "Хост сервера"},
    {Text::kSettings, "settings", "Settings", "Настройки"},
    {Text::kShowWindow, "showWindow", "Show window", "Показать окно"},
    {Text::kSubscribeBanner, "subscribeBanner", "Subscribe to get VPN access, or add a subscription link if you already have one.", "Оформите подписку, чтобы получить доступ к VPN, или добавьте ссылку на подписку, если она уже есть."},
    {Text::kSubscriptionUrlLabel, "subscriptionUrlLabel", "Subscription URL or server link", "URL подписки или ссылка сервера"},
    {Text::kSystem, "system", "System", "Системная"},
    {Text::kTapToPickDifferentFile, "tapToPickDifferentFile", "Tap to pick a different file", "Нажмите, чтобы выбрать другой файл"},
    {Text::kTapToPickFile, "tapToPickFile", "Tap to pick a subscription file", "Нажмите, чтобы выбрать файл подписки"},
    {Text::kTapToScanQr, "tapToScanQr", "Tap to scan a QR code", "Нажмите, чтобы отсканировать QR-код"},
    {Text::kTelegramSupport, "telegramSupport", "Telegram support", "Поддержка в Telegram"},
    {Text::kTheme, "theme", "Theme", "Тема"},
    {Text::kBalancedProfileNote, "balancedProfileNote", "This profile balances several servers — this measures the fallback path, not necessarily the one it'll actually pick once connected.", "Этот профиль балансирует между несколькими серверами — здесь измеряется запасной (fallback) путь, а не обязательно тот, который реально будет выбран после подключения."},
    {Text::kRoutedSubscriptionNote, "routedSubscriptionNote", "This subscription's servers include their own routing — pick Routing to try them in the panel's declared order, or Fastest to go by measured ping.", "Серверы этой подписки содержат собственную маршрутизацию — выберите «Маршрутизация», чтобы пробовать их в порядке, заданном панелью, или «Самый быстрый», чтобы ориентироваться на измеренный пинг."},
    {Text::kToggleFlashlight, "toggleFlashlight", "Toggle flashlight", "Переключить фонарик"},
    {Text::kDnsAutoSwitchSubtitle, "dnsAutoSwitchSubtitle", "Try another DNS provider if the current one is slow or unreachable", "Пробовать другой DNS-провайдер, если текущий медленный или недоступен"},
    {Text::kUnavailable, "unavailable", "Unavailable", "Недоступен"},
    {Text::kYourLocation, "yourLocation", "Your location", "Ваша локация"},
    {Text::kIpAddressHint, "ipAddressHint", "e.g. 9.9.9.9", "например, 9.9.9.9"},
    {Text::kDnsNameHint, "dnsNameHint", "e.g. My resolver", "например, Мой резолвер"},
}};
// clang-format on

struct SameEntry {
  // A row whose text is shown alike in both languages, so it has one text and no translation.
  SameText id;
  const char* key;
  const char* text;
};

// The space at the start of the serversSuffix text is part of it; trimming it would join the word
// to whatever stands before it.
constexpr std::array<SameEntry, kSameTextCount> kSame{{
    {SameText::kProductName, "productName", "Keelhaven VPN"},
    {SameText::kKillSwitch, "killSwitch", "Kill switch"},
    {SameText::kSectionConnection, "sectionConnection", "Connection"},
    {SameText::kSectionAppearance, "sectionAppearance", "Appearance"},
    {SameText::kSectionSubscription, "sectionSubscription", "Subscription"},
    {SameText::kSectionAbout, "sectionAbout", "About"},
    {SameText::kAuto, "auto", "Auto"},
    {SameText::kAutoSystem, "autoSystem", "Auto / System"},
    {SameText::kLanguageEnglish, "languageEnglish", "English"},
    {SameText::kLanguageRussian, "languageRussian", "Русский"},
    {SameText::kMethodUrl, "methodUrl", "URL"},
    {SameText::kMethodFile, "methodFile", "File"},
    {SameText::kServersSuffix, "serversSuffix", " servers"},
    {SameText::kProtocolUdp, "protocolUdp", "UDP"},
    {SameText::kProtocolDot, "protocolDot", "DoT"},
    {SameText::kProtocolDoh, "protocolDoh", "DoH"},
    {SameText::kAnonymous, "anonymous", "Anonymous"},
    {SameText::kPendingLatency, "pendingLatency", "…"},
    {SameText::kDisplayNameHint, "displayNameHint", "Subscription #1"},
}};

// Lookups index the tables by the enumeration's value, so every row must sit at its own index.
template <typename Table>
constexpr bool InEnumOrder(const Table& table) {
  // A swapped pair fails at the first of the two rows. A forgotten row fails as well: std::array
  // fills the missing tail with zeroed rows, whose id 0 does not match their index. Surplus rows
  // do not compile in the first place.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (static_cast<std::size_t>(table[i].id) != i) return false;
  }
  return true;
}
// These checks run at compile time, so a misplaced row stops the build instead of showing the
// wrong text at run time.
static_assert(InEnumOrder(kPlain), "plain texts must be listed in the order of Text");
static_assert(InEnumOrder(kSame), "shared texts must be listed in the order of SameText");
// Adding or removing a translated text also means changing this number.
static_assert(kTextCount == 86);

// The texts as QStrings, converted once per language.
struct Converted {
  // The arrays are indexed by the numeric value of the enumerator, and the hashes lead back from a
  // key to its enumerator. QString shares its data implicitly, so handing out copies from here
  // does not duplicate the characters.
  std::array<QString, kTextCount> en;
  std::array<QString, kTextCount> ru;
  QHash<QString, Text> byKey;
  std::array<QString, kSameTextCount> same;
  QHash<QString, SameText> sameByKey;
};

const Converted& Tables() {
  // A function-local static is built on the first call, and the language makes concurrent first
  // callers wait until it is complete. Nothing changes the tables afterwards, so references into
  // them stay valid until the program ends.
  static const Converted tables = [] {
    Converted c;
    for (const auto& e : kPlain) {
      const auto i = static_cast<std::size_t>(e.id);
      // The Cyrillic letters take two bytes each in UTF-8, so reading these with fromLatin1 would
      // turn every such letter into two wrong characters.
      c.en[i] = QString::fromUtf8(e.en);
      c.ru[i] = QString::fromUtf8(e.ru);
      // insert replaces an existing entry, so if two rows had the same key, just the later one
      // could be found by it. Keys therefore have to be unique within a table.
      c.byKey.insert(QString::fromLatin1(e.key), e.id);
    }
    for (const auto& e : kSame) {
      c.same[static_cast<std::size_t>(e.id)] = QString::fromUtf8(e.text);
      c.sameByKey.insert(QString::fromLatin1(e.key), e.id);
    }
    return c;
  }();
  return tables;
}

// QString::number ignores the locale and adds no digit grouping, so 1234 appears as "1234" in both
// languages.
QString Number(long long n) { return QString::number(n); }

}  // namespace

// Reads the compile-time table directly and does not cause the conversion in Tables(). The index
// is not range-checked, so id must be a real enumerator and not an arbitrary number cast to Text.
QString textKey(Text id) { return QString::fromLatin1(kPlain[static_cast<std::size_t>(id)].key); }

// The match is exact and case-sensitive: "about" gives kAbout, while "About" gives nullopt. Keys
// of the shared texts, such as "killSwitch", are not found here.
std::optional<Text> textForKey(QStringView key) {
  const auto& by_key = Tables().byKey;
  // The hash is keyed by QString, so the view is copied into one for the search.
  auto it = by_key.constFind(key.toString());
  if (it == by_key.constEnd()) return std::nullopt;
  return *it;
}

QString sameTextKey(SameText id) {
  return QString::fromLatin1(kSame[static_cast<std::size_t>(id)].key);
}

// The counterpart of textForKey for the shared table. A caller that does not know which table a
// key belongs to has to ask both functions, since neither falls back to the other.
std::optional<SameText> sameTextForKey(QStringView key) {
  const auto& by_key = Tables().sameByKey;
  auto it = by_key.constFind(key.toString());
  if (it == by_key.constEnd()) return std::nullopt;
  return *it;
}

// No language is involved here, which is why this is a free function and not a method of the
// language classes.
QString sameText(SameText id) { return Tables().same[static_cast<std::size_t>(id)]; }

// English

QString AppLocalizationsEn::languageCode() const { return QStringLiteral("en"); }

// Returns a fixed text without any substitution; texts with variable parts have methods of their
// own below.
QString AppLocalizationsEn::text(Text id) const {
  return Tables().en[static_cast<std::size_t>(id)];
}

// A tag of "de-1" and a delay of 42 give "Backend: de-1 · 42 ms". Plain concatenation leaves a
// percent sign in the tag alone, whereas QString::arg could take "%1" in it for a placeholder.
QString AppLocalizationsEn::activeBackend(const QString& tag, long long delayMs) const {
  return QStringLiteral("Backend: ") + tag + QStringLiteral(" · ") + Number(delayMs) +
         QStringLiteral(" ms");
}

// The word does not change with the number, so 1 and 3 give "1 enabled" and "3 enabled" with no
// plural handling.
QString AppLocalizationsEn::dnsEnabledCount(long long count) const {
  return Number(count) + QStringLiteral(" enabled");
}

// English sets the unit directly after the number, as in "24h"; the Russian version puts a space
// between them.
QString AppLocalizationsEn::intervalHours(long long hours) const {
  return Number(hours) + QStringLiteral("h");
}

// The error is appended as it was passed in, so it keeps its own language whatever the interface
// uses.
QString AppLocalizationsEn::refreshFailed(const QString& error) const {
  return QStringLiteral("Failed to refresh subscription: ") + error;
}

QString AppLocalizationsEn::addFailed(const QString& error) const {
  return QStringLiteral("Failed to add: ") + error;
}

// The name is inserted as it stands, and quotation marks inside it are not escaped.
QString AppLocalizationsEn::deleteSubscriptionQuestion(const QString& name) const {
  return QStringLiteral("Delete \"") + name +
         QStringLiteral("\"? Its servers will be removed too.");
}

QString AppLocalizationsEn::deleteDnsServerQuestion(const QString& label) const {
  return QStringLiteral("\"") + label + QStringLiteral("\" will be removed from the list.");
}

// The singular is used for exactly 1. Zero takes the plural, giving "0 servers imported".
QString AppLocalizationsEn::serversImported(long long count) const {
  if (count == 1) return QStringLiteral("1 server imported");
  return Number(count) + QStringLiteral(" servers imported");
}

// Russian

QString AppLocalizationsRu::languageCode() const { return QStringLiteral("ru"); }

// Reads the same index as the English method but from the Russian array, so one enumerator names
// both versions of a text.
QString AppLocalizationsRu::text(Text id) const {
  return Tables().ru[static_cast<std::size_t>(id)];
}

QString AppLocalizationsRu::activeBackend(const QString& tag, long long delayMs) const {
  return QStringLiteral("Сервер: ") + tag + QStringLiteral(" · ") + Number(delayMs) +
         QStringLiteral(" мс");
}

// The neuter short form fits any number, so this count needs no plural category, unlike
// serversImported.
QString AppLocalizationsRu::dnsEnabledCount(long long count) const {
  return Number(count) + QStringLiteral(" включено");
}

QString AppLocalizationsRu::intervalHours(long long hours) const {
  return Number(hours) + QStringLiteral(" ч");
}

QString AppLocalizationsRu::refreshFailed(const QString& error) const {
  return QStringLiteral("Не удалось обновить подписку: ") + error;
}

QString AppLocalizationsRu::addFailed(const QString& error) const {
  return QStringLiteral("Не удалось добавить: ") + error;
}

QString AppLocalizationsRu::deleteSubscriptionQuestion(const QString& name) const {
  return QStringLiteral("Удалить «") + name + QStringLiteral("»? Её серверы тоже будут удалены.");
}

QString AppLocalizationsRu::deleteDnsServerQuestion(const QString& label) const {
  return QStringLiteral("\"") + label + QStringLiteral("\" будет удалён из списка.");
}

// Both the participle and the noun depend on the count: 21 gives "Импортирован 21 сервер", 3 gives
// "Импортировано 3 сервера" and 5 gives "Импортировано 5 серверов".
QString AppLocalizationsRu::serversImported(long long count) const {
  // The kOne case would produce the same words for 1; it is needed for numbers such as 21 and 101.
  if (count == 1) return QStringLiteral("Импортирован 1 сервер");
  switch (russianPluralOf(count)) {
    case RussianPlural::kOne:
      return QStringLiteral("Импортирован ") + Number(count) + QStringLiteral(" сервер");
    case RussianPlural::kFew:
      return QStringLiteral("Импортировано ") + Number(count) + QStringLiteral(" сервера");
    // kMany leaves the switch for the return below, which also ensures that the function returns a
    // string on every path.
    case RussianPlural::kMany:
      break;
  }
  return QStringLiteral("Импортировано ") + Number(count) + QStringLiteral(" серверов");
}

// The magnitude is formed in unsigned arithmetic because the lowest long long has no positive
// counterpart and negating it would overflow. That value becomes 9223372036854775808, which ends
// in 08 and is therefore kMany.
RussianPlural russianPluralOf(long long n) {
  // The category follows the last two digits of the magnitude; the sign does not matter.
  const unsigned long long magnitude =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  const unsigned long long mod10 = magnitude % 10;
  const unsigned long long mod100 = magnitude % 100;
  // 1, 21 and 101 end in 1 and qualify. 11 and 111 also end in 1, but their last two digits are
  // 11, so they fall through to kMany.
  if (mod10 == 1 && mod100 != 11) return RussianPlural::kOne;
  // 22 has mod10 2 and mod100 22, so it is kFew. 12 also has mod10 2, but its mod100 lies in the
  // excluded range 12 to 14, as it does for 112.
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return RussianPlural::kFew;
  // What remains is 0, numbers ending in 5 to 9 or 0, and those ending in 11 to 14.
  return RussianPlural::kMany;
}

// Language codes

QString canonicalLanguageCode(QStringView code) {
  // ISO 639 codes withdrawn in favour of new ones, as locale data still carries them.
  static const QHash<QString, QString> kReplaced{
      {QStringLiteral("iw"), QStringLiteral("he")}, {QStringLiteral("in"), QStringLiteral("id")},
      {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
      {QStringLiteral("mo"), QStringLiteral("ro")},
  };
  // Lower case comes first because the replacement keys are lower case: "IW" becomes "iw" and then
  // "he". The whole string is compared, so a tag with a region, such as "iw-IL", is lowercased but
  // not replaced.
  QString lower = code.toString().toLower();
  // The second argument is the fallback, so a code without a replacement comes back in lower case,
  // whether or not it is a known language.
  return kReplaced.value(lower, lower);
}

// Compares exactly, so "RU" and "ru-RU" are refused; callers canonicalise the code first. A new
// language has to be added both here and in lookupAppLocalizations, or it will be rejected here or
// shown in English there.
bool isSupportedLanguage(QStringView code) { return code == u"en" || code == u"ru"; }

// Tries the user's choice, then the system's first language, then English, so the result is always
// a supported code.
QString resolveLanguage(const std::optional<QString>& chosen, const QLocale& system) {
  // An unsupported choice is not an error and simply gives way to the system language. The choice
  // is expected to be a bare code, as no region is cut off here.
  if (chosen) {
    QString code = canonicalLanguageCode(*chosen);
    if (isSupportedLanguage(code)) return code;
  }
  // uiLanguages() lists the user's languages, most preferred first, as BCP 47 tags ("de-DE").
  const QStringList preferred = system.uiLanguages();
  // front() must not be called on an empty list. Just the first entry counts: with "de-DE" ahead
  // of "ru-RU" the result is English, although Russian is also listed.
  if (!preferred.isEmpty()) {
    const QString& tag = preferred.front();
    // The part before the first hyphen is the language, so "ru-RU" has its hyphen at index 2 and
    // yields "ru".
    QString code = canonicalLanguageCode(QStringView(tag).left(tag.indexOf(u'-')));
    if (isSupportedLanguage(code)) return code;
  }
  // English is the last resort, matching the fallback in lookupAppLocalizations.
  return QStringLiteral("en");
}

// The objects are function-local statics, so the returned reference stays valid until the program
// ends and the caller must not delete it. Changing the language means calling this again, since a
// reference already held keeps its language.
const AppLocalizations& lookupAppLocalizations(QStringView languageCode) {
  static const AppLocalizationsEn en;
  static const AppLocalizationsRu ru;
  // Case does not matter, so "RU" also finds Russian. Anything else, including an empty code or a
  // tag with a region such as "ru-RU", gets English, so pass a code that resolveLanguage has
  // returned.
  if (canonicalLanguageCode(languageCode) == u"ru") return ru;
  return en;
}

}  // namespace kh::client
