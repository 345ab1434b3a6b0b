// Subscription documents, their headers and the client's stored state are outside input: the
// parsers must return a value or fail cleanly on any bytes. The first line of the input is a
// subscription-userinfo header, the second a profile-title header, the rest the document.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "client/models/stored_state.h"
#include "client/utils/country_flags.h"
#include "client/utils/subscription_parser.h"
#include "client/utils/text_decoding.h"

using namespace kh::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString input = QString::fromUtf8(bytes);
  const qsizetype first = input.indexOf(QLatin1Char('\n'));
  const qsizetype second = first < 0 ? -1 : input.indexOf(QLatin1Char('\n'), first + 1);
  const QString userinfo = input.left(first);
  const QString title = first < 0 ? QString() : input.mid(first + 1, second - first - 1);
  const QString body = second < 0 ? input : input.mid(second + 1);

  const SubscriptionHeaders headers{{QStringLiteral("subscription-userinfo"), userinfo},
                                    {QStringLiteral("profile-title"), title},
                                    {QStringLiteral("profile-update-interval"), title}};
  const Result<ParsedSubscription> parsed =
      parseSubscriptionBody(body, QStringLiteral("sub_1"), headers);
  if (parsed.ok() && parsed->servers.isEmpty()) __builtin_trap();
  for (const QString& line : body.split(QLatin1Char('\n'))) {
    (void)shareLinkRemark(line);
    (void)isRoutedJsonConfig(line);
    (void)extractLeadingCountryCode(line);
  }
  (void)tryDecodeBase64(body);
  (void)percentDecodeUtf8(body);
  (void)decodeStrictUtf8(bytes);

  (void)decodeStoredSubscriptions(body);
  (void)decodeSelectedServers(body);
  (void)decodeSelectionModes(body);
  (void)decodeDnsServerEntries(body);
  return 0;
}
