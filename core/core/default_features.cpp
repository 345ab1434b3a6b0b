/*
 * Supplies the built-in DNS, policy, routing and statistics behaviour. A lookup by the DNS client
 * goes through LookupSystem, which uses the installed resolver or else the operating system's, and
 * the client then groups the addresses by family. The installed resolver is process-wide state
 * under a mutex. DNS failures carry a marker error or a response code that callers can recover
 * from the error.
 */
#include "core/core/default_features.h"

#include "core/common/net/asio_address.h"

#include "core/common/pipe/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <mutex>

#include "core/common/platform/env.h"

namespace kh::core {

namespace dns {

Error ErrEmptyResponse() {
  static const Error e = Error::New("", "empty response");
  return e;
}

// Compares the cause with the one shared error above, after ruling out an empty error.
bool IsEmptyResponse(const Error& e) { return e && e.Cause() == ErrEmptyResponse(); }

namespace {

class RCodeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dns rcode"; }
  std::string message(int code) const override { return "rcode: " + std::to_string(code); }
};

// Error categories compare by address, so ErrRCode and RCodeOf must use this same instance.
const std::error_category& RCodeCategoryInstance() {
  static const RCodeCategory c;
  return c;
}

}  // namespace

// The number goes into both text and code: 3 gives "rcode: 3" and a code of value 3 that RCodeOf
// can read back.
Error ErrRCode(uint16_t rcode) {
  return Error::New("", "rcode: ", rcode).WithCode(std::error_code(rcode, RCodeCategoryInstance()));
}

// Follows the chain of wrapped errors and, at each link, searches combined errors recursively; the
// first code found wins. The category check keeps equal numbers from other categories from
// matching.
std::optional<uint16_t> RCodeOf(const Error& e) {
  for (Error cur = e; cur; cur = cur.Unwrap()) {
    if (cur.code().category() == RCodeCategoryInstance()) return static_cast<uint16_t>(cur.code().value());
    for (const Error& part : cur.Errors())
      if (auto code = RCodeOf(part)) return code;
  }
  return std::nullopt;
}

}  // namespace dns

namespace {

std::mutex g_resolver_mu;
// A function-local static is built on first use, so a resolver can be installed even during static
// initialization.
SystemResolver& InstalledResolver() {
  static SystemResolver resolver;
  return resolver;
}

class SystemDnsClient final : public dns::Client {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }

  boost::asio::awaitable<Result<dns::LookupResult>> LookupIP(std::string domain, dns::IPOption option) override {
    auto all = co_await LookupSystem(std::move(domain));
    if (!all) co_return all.error();
    // Split by family so that IPv4 comes first in the answer while the resolver's order holds
    // within each family. Answers [v6 a, v4 b, v4 b] become [b, a] when both are enabled.
    std::vector<net::Address> v4, v6;
    for (const auto& a : *all) {
      auto& family = a.IsIPv4() ? v4 : v6;
      if (std::find(family.begin(), family.end(), a) == family.end()) family.push_back(a);
    }
    dns::LookupResult out;
    out.TTL = 300;
    if (option.IPv4Enable) out.IPs.insert(out.IPs.end(), v4.begin(), v4.end());
    if (option.IPv6Enable) out.IPs.insert(out.IPs.end(), v6.begin(), v6.end());
    // Also reached when addresses exist but only in a family the caller did not enable.
    if (out.IPs.empty()) co_return dns::ErrEmptyResponse();
    co_return out;
  }
};

}  // namespace

std::shared_ptr<dns::Client> NewSystemDnsClient() { return std::make_shared<SystemDnsClient>(); }

void SetSystemResolver(SystemResolver resolver) {
  std::lock_guard lock(g_resolver_mu);
  InstalledResolver() = std::move(resolver);
}

Task<Result<std::vector<net::Address>>> LookupSystem(std::string host) {
  SystemResolver resolver;
  {
    // The function is copied under the lock and awaited outside it: a mutex must not be held
    // across a suspension, and the copy stays valid if another resolver is installed meanwhile.
    std::lock_guard lock(g_resolver_mu);
    resolver = InstalledResolver();
  }
  if (resolver) co_return co_await resolver(std::move(host));
  co_return co_await LookupWithOS(std::move(host));
}

Task<Result<std::vector<net::Address>>> LookupWithOS(std::string host) {
  namespace asio = boost::asio;
  // A literal address is answered directly, without a query.
  if (net::Address ip = net::ParseAddress(host); ip.IsIP()) co_return std::vector<net::Address>{ip};
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple gives the failure as a value, so it can be returned as a Result instead of thrown.
  auto [ec, results] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return FromSystem(ec);
  std::vector<net::Address> out;
  for (const auto& entry : results) {
    net::Address a = net::FromAsio(entry.endpoint().address());
    // Several resolver entries can carry the same address; the first position is kept.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  co_return out;
}

namespace policy {

int32_t DefaultBufferSize() { return pipe::DefaultBufferSize(); }

// The buffer size is read once here, so the sessions from one manager share the same value.
DefaultManager::DefaultManager() : buffer_size_(DefaultBufferSize()) {}

Session DefaultManager::ForLevel(uint32_t level) const {
  using std::chrono::seconds;
  Session s;
  s.Timeouts.Handshake = seconds(60);
  // Levels differ only in this timeout.
  s.Timeouts.ConnectionIdle = level == 1 ? seconds(600) : seconds(300);
  s.Timeouts.UplinkOnly = seconds(1);
  s.Timeouts.DownlinkOnly = seconds(1);
  s.Buffer.PerConnection = buffer_size_;
  return s;
}

}  // namespace policy

namespace routing {

Task<Result<RoutePtr>> DefaultRouter::PickRoute(const Context&) { co_return ErrNoClue(); }

}  // namespace routing

namespace stats {

namespace {
// Registration fails with this error, while the lookups return null and unregistering succeeds.
Error NotImplemented() { return Error::New("features/stats", "not implemented"); }
}  // namespace

Result<std::shared_ptr<Counter>> NoopManager::RegisterCounter(std::string_view) { return NotImplemented(); }
Result<std::shared_ptr<OnlineMap>> NoopManager::RegisterOnlineMap(std::string_view) { return NotImplemented(); }
Result<std::shared_ptr<Channel>> NoopManager::RegisterChannel(std::string_view) { return NotImplemented(); }

}  // namespace stats
}  // namespace kh::core
