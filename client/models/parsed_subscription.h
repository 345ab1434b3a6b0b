// ParsedSubscription: what one subscription document and its response headers yield. Never
// stored; an import or refresh turns it into a Subscription.
#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "client/models/server.h"

namespace kh::client {

struct ParsedSubscription {
  // Never empty: a document without servers is a parse failure.
  QList<Server> servers{};
  std::optional<QString> profileTitle{};
  std::optional<QString> announce{};
  std::optional<QString> supportUrl{};
  std::optional<QString> webPageUrl{};
  std::optional<int> updateIntervalHours{};
  // "YYYY-MM-DD".
  std::optional<QString> expiry{};

  bool operator==(const ParsedSubscription&) const = default;
};

}  // namespace kh::client
