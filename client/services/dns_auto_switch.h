// The order in which the DNS servers are offered to the core on the n-th DNS attempt of one
// connection: each retry after unhealthy DNS moves the next server to the front.
#pragma once

#include <QList>
#include <QStringList>

namespace kh::client::dns_auto_switch {

// Lists of fewer than two items come back as they are; otherwise the list rotated left by
// `attempt` modulo its length (a negative attempt counts from the end).
template <typename T>
QList<T> rotatedForAttempt(const QList<T>& items, int attempt) {
  const qsizetype n = items.size();
  if (n < 2) return items;
  const qsizetype k = ((attempt % n) + n) % n;
  return items.mid(k) + items.mid(0, k);
}

inline QStringList dnsServerOrderForAttempt(const QStringList& servers, int attempt) {
  return rotatedForAttempt(servers, attempt);
}

}  // namespace kh::client::dns_auto_switch
