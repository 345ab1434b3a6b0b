// ECH configurations from DNS: the "ech" parameter of a name's HTTPS record, with the
// per-(server, name, socket settings) cache.
//
// The query itself goes through the resolver the caller passes (in the running core: the DNS
// client of the flow's instance). A lookup failure fails the dial: the connection must not go out
// with the real server name in the clear when ECH was asked for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/session/context.h"
#include "core/common/task/task.h"
#include "core/transport/internet/tls/ech.h"

namespace kh::tls {

struct EchDnsQuery {
  std::string server;   // "https://…" / "h2c://…" (DNS over HTTPS) or "udp://host[:port]" and the like
  std::string name;     // the name whose HTTPS record is asked for
  std::string sockopt;  // socket settings of the query (JSON text), part of the cache key
};

struct HttpsAnswer {
  std::vector<Bytes> rdatas;  // RDATA of each HTTPS (type 65) record
  uint32_t ttl = 0;
};

// Asks the query's server for the name's HTTPS records; ends when `ctx` is cancelled.
using EchDnsResolver = std::function<Task<Result<HttpsAnswer>>(Context ctx, EchDnsQuery query)>;

// The ECHConfigList for the query, through the cache: a fresh entry is used as is; one expired
// less than 4 hours ago is used while a background refresh runs (through the same resolver,
// without `ctx`'s cancellation); otherwise the record is asked for now, under `ctx`. An answer
// without any "ech" parameter gives the 6-byte list 01 01 04 05 01 04 (which no configuration
// parses, so the dial fails rather than going out without ECH). Without a resolver the lookup
// fails with "no DNS resolver for ECH".
Task<Result<Bytes>> LookupEchConfig(Context ctx, EchDnsQuery query, EchDnsResolver resolver);

// Test hook: forget every cached answer.
void ClearEchCache();

}  // namespace kh::tls
