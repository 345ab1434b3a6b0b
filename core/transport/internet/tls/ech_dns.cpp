/*
 * Finds the ECHConfigList for a name and keeps it in one process-wide cache behind a mutex.
 * LookupEchConfig judges the entry's age under the lock, then releases it before awaiting
 * anything. Query asks the resolver and stores a successful answer; a failed one leaves the cached
 * list as it was. A stale list is returned at once while RefreshInBackground runs Query on the
 * caller's executor.
 */
#include "core/transport/internet/tls/ech_dns.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <map>
#include <mutex>

#include "core/common/log/log.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";
using Clock = std::chrono::steady_clock;

struct Entry {
  Bytes list;
  Clock::time_point expiry;
  bool refreshing = false;
};

struct State {
  std::mutex mu;
  std::map<std::string, Entry> cache;
};

State& S() {
  static State* s = new State;
  return *s;
}

// The zero bytes keep the fields apart: without them server "ab" with name "c" would share a key
// with "a" and "bc".
std::string Key(const EchDnsQuery& q) { return q.server + '\0' + q.name + '\0' + q.sockopt; }

const Bytes kNoEch = {0x01, 0x01, 0x04, 0x05, 0x01, 0x04};

Task<Result<Bytes>> Query(Context ctx, EchDnsQuery q, EchDnsResolver resolver) {
  log::LogError(Severity::Debug, Error::New(kComponent, "Trying to query ECH config for domain: ", q.name,
                                            " with ECH server: ", q.server).AtDebug());
  auto fail = [&](const Error& cause) {
    return Error::New(kComponent, "Failed to query ECH DNS record for domain: ", q.name, " at server: ", q.server)
        .Base(cause);
  };
  if (!resolver) co_return fail(Error::New(kComponent, "no DNS resolver for ECH"));
  auto answer = co_await resolver(std::move(ctx), q);
  if (!answer) co_return fail(answer.error());
  Bytes list;
  for (const auto& rd : answer->rdatas) {
    auto ech = EchFromHttpsRdata(rd);
    if (!ech) co_return fail(ech.error());
    if (*ech) {
      list = std::move(**ech);
      break;
    }
  }
  // The substitute is cached for the answer's TTL like a real list.
  if (list.empty()) list = kNoEch;
  {
    std::lock_guard l(S().mu);
    Entry& e = S().cache[Key(q)];
    e.list = list;
    e.expiry = Clock::now() + std::chrono::seconds(answer->ttl);
    e.refreshing = false;
  }
  co_return list;
}
}  // namespace

void ClearEchCache() {
  std::lock_guard l(S().mu);
  S().cache.clear();
}

static Task<void> RefreshInBackground(Context ctx, EchDnsQuery query, EchDnsResolver resolver) {
  auto r = co_await Query(std::move(ctx), query, std::move(resolver));
  if (!r) {
    log::LogError(Severity::Warning, r.error().AtWarning());
    std::lock_guard l(S().mu);
    // A successful Query clears the flag itself; after a failure it must be cleared here, or no
    // later dial would retry the refresh. find() avoids recreating an entry that was cleared
    // meanwhile.
    if (auto it = S().cache.find(Key(query)); it != S().cache.end()) it->second.refreshing = false;
  }
}

Task<Result<Bytes>> LookupEchConfig(Context ctx, EchDnsQuery query, EchDnsResolver resolver) {
  const std::string key = Key(query);
  std::optional<Bytes> stale;
  bool refresh = false;
  {
    std::lock_guard l(S().mu);
    auto it = S().cache.find(key);
    if (it != S().cache.end()) {
      auto now = Clock::now();
      // With a TTL of 300 the list is fresh for 300 seconds, served stale until 14700, and asked
      // for anew after that.
      if (now < it->second.expiry) {
        log::LogError(Severity::Debug, Error::New(kComponent, "Cache hit for domain: ", query.name).AtDebug());
        stale = it->second.list;
      } else if (now - it->second.expiry < std::chrono::hours(4)) {
        stale = it->second.list;
        // Read before it is set, so only the first dial to meet the stale entry starts a refresh.
        refresh = !it->second.refreshing;
        it->second.refreshing = true;
      }
    }
  }
  if (stale) {
    if (refresh) {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, RefreshInBackground(ctx.WithoutCancel(), query, std::move(resolver)),
                            boost::asio::detached);
    }
    co_return std::move(*stale);
  }
  co_return co_await Query(std::move(ctx), std::move(query), std::move(resolver));
}

}  // namespace kh::tls
