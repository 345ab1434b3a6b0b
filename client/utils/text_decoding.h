// Text helpers for subscription documents and their response headers. All are pure and report
// failure as an absent result.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kh::client {

// `bytes` as UTF-8, or absent when they are not valid UTF-8 (overlong forms, surrogates and
// truncated sequences included).
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes);

// Tolerant Base64: white space anywhere is dropped, the URL-safe alphabet ("-", "_") is
// accepted, missing "=" padding is supplied. The decoded bytes must be valid UTF-8.
std::optional<QString> tryDecodeBase64(const QString& text);

// A header text that may be written as "base64:" followed by standard, correctly padded
// Base64 of UTF-8. Absent for an absent or empty value; the value unchanged, prefix included,
// when its Base64 does not decode; any other value unchanged.
std::optional<QString> decodeSubscriptionHeaderText(const std::optional<QString>& value);

// The expiry date from a subscription-userinfo header ("upload=1; download=2; total=3;
// expire=1735689600"): the "expire" seconds as a UTC date "YYYY-MM-DD". Absent when the header
// is absent, has no expire field, or its first expire field is not a decimal integer.
std::optional<QString> formatSubscriptionExpiry(const std::optional<QString>& userinfo);

// A decimal integer with an optional sign, surrounding white space allowed; absent otherwise
// or when it does not fit an int.
std::optional<int> parseDecimalInt(const QString& text);

// Percent-decoding of a URI component as UTF-8; "+" stays "+". A "%" that does not start two
// hexadecimal digits is kept as it is. Absent when the decoded bytes are not valid UTF-8.
std::optional<QString> percentDecodeUtf8(const QString& text);

}  // namespace kh::client
