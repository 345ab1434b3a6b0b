/*
 * Rotates the DNS server texts left by the attempt number, so successive attempts begin with
 * successive servers.
 */
#include "client/services/dns_auto_switch.h"

namespace kh::client::dns_auto_switch {

QStringList dnsServerOrderForAttempt(const QStringList& servers, int attempt) {
  const qsizetype n = servers.size();
  if (n < 2) return servers;
  const qsizetype k = ((attempt % n) + n) % n;
  return servers.mid(k) + servers.mid(0, k);
}

}  // namespace kh::client::dns_auto_switch
