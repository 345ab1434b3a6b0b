// Subscription documents: a JSON array of complete proxy configurations, or share links one
// per line, often Base64-encoded as a whole; and the response headers that describe them.
// Pure functions, no state.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

#include "client/models/parsed_subscription.h"
#include "client/utils/result.h"

namespace kh::client {

// Response headers by lower-case name.
using SubscriptionHeaders = QMap<QString, QString>;

// The message of a document from which no server can be read.
inline constexpr char kNoServersFound[] = "No servers found in this subscription";

// The share-link schemes the client recognises, in the order they are tried; the comparison is
// case-sensitive.
const QStringList& shareLinkPrefixes();

// Whether a server's config can be used: a JSON object text ("{…") or a share link. Nothing is
// trimmed.
bool isSupportedConfig(const QString& config);

// The name to show for a share link: the "ps" of a VMess link's JSON, else "VMess " address
// ":" port, else "VMess server"; for the other schemes the percent-decoded fragment, else the
// whole link.
QString shareLinkRemark(const QString& link);

// Whether a configuration text is a JSON object with a non-empty "routing"."balancers" array,
// that is, one that brings its own outbound selection.
bool isRoutedJsonConfig(const QString& config);

// Reads a document into servers whose ids are `subscriptionId` + "_" + position, and the
// profile fields from `headers`. Fails with kNoServersFound when no server can be read.
Result<ParsedSubscription> parseSubscriptionBody(const QString& body,
                                                 const QString& subscriptionId,
                                                 const SubscriptionHeaders& headers = {});

}  // namespace kh::client
