/*
 * Connects TLS to the transports' security registry under the name "tls". One registered function
 * turns the JSON settings into a typed, immutable configuration; the other takes a dialed
 * connection with that configuration and returns the secured stream. When the configuration names
 * a DNS server for ECH, the client side also builds a resolver bound to the flow's own instance.
 */
#include "core/transport/internet/tls/security_layer.h"

#include <boost/json/parse.hpp>

#include "core/core/features/dns.h"
#include "core/core/instance.h"
#include "core/transport/internet/security.h"
#include "core/transport/internet/sockopt.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/tls/client_security.h"
#include "core/transport/internet/tls/config.h"

namespace kh::tls {

namespace {

constexpr std::string_view kComponent = "transport/internet/tls";
constexpr uint16_t kTypeHTTPS = 65;

// ECH records are asked through the DNS client of the instance the flow belongs to, with the
// "echSockopt" socket settings, or without them with those of the connection being secured.
EchDnsResolver ResolverFor(const Context& ctx, const Config& c) {
  auto instance = core::FromContext(ctx);
  std::shared_ptr<core::dns::Client> dns = instance ? instance->GetFeature<core::dns::Client>() : nullptr;
  if (!dns) return {};
  std::shared_ptr<const transport::internet::SocketConfig> sockopt = c.ech_sockopt;
  if (!sockopt) sockopt = transport::internet::DialSockoptFromContext(ctx);
  // Held weakly so that a resolver which outlives the instance does not keep its DNS client alive;
  // lock() then holds the client for the length of one query.
  std::weak_ptr<core::dns::Client> weak = dns;
  return [weak, sockopt](Context qctx, EchDnsQuery q) -> Task<Result<HttpsAnswer>> {
    auto client = weak.lock();
    if (!client) co_return Error::New(kComponent, "the DNS client has closed");
    core::dns::RecordQuery rq;
    rq.server = q.server;
    rq.domain = q.name;
    rq.type = kTypeHTTPS;
    rq.sockopt = sockopt;
    auto answer = co_await client->QueryRecords(std::move(qctx), std::move(rq));
    if (!answer) co_return answer.error();
    HttpsAnswer out;
    out.rdatas = std::move(answer->rdatas);
    out.ttl = answer->ttl;
    co_return out;
  };
}

// Errors from parsing and building pass through unchanged; those of "echSockopt" are wrapped to
// name the setting.
Result<core::TypedMessage> BuildSettings(const boost::json::value& v) {
  auto parsed = ParseTlsSettings(v);
  if (!parsed) return parsed.error();
  auto built = parsed->Build();
  if (!built) return built.error();
  if ((*built)->EchSocketSettings.empty()) return core::TypedMessage(std::move(*built));
  // "echSockopt": the dialer's socket settings for the ECH record queries.
  boost::system::error_code ec;
  // With an error code given, malformed JSON is reported through ec instead of an exception, and
  // both failures meet in one Result.
  auto json = boost::json::parse((*built)->EchSocketSettings, ec);
  auto sockopt = ec ? Result<transport::internet::SocketConfig>(Error::New(kComponent, ec.message()))
                    : transport::internet::BuildSocketConfig(json);
  if (!sockopt) return Error::New(kComponent, "Failed to build ech sockopt.").Base(sockopt.error());
  // The built configuration is const, so the socket settings go into a copy, which is then
  // published as const in its place.
  auto c = std::make_shared<Config>(**built);
  c->ech_sockopt = std::make_shared<const transport::internet::SocketConfig>(std::move(*sockopt));
  return core::TypedMessage(std::shared_ptr<const Config>(std::move(c)));
}

}  // namespace

Result<void> RegisterTlsSecurity() {
  namespace internet = transport::internet;
  // A failed builder registration returns at once, leaving the client side unregistered.
  KH_TRY(internet::RegisterSecuritySettingsBuilder("tls", BuildSettings));
  return internet::RegisterSecurityClient(
      "tls", [](stream::StreamPtr conn, core::TypedMessage settings, Context ctx,
                net::Destination dest) -> Task<Result<stream::StreamPtr>> {
        auto config = core::SettingsAs<Config>(settings);
        if (!config) {
          // This path never reaches SecureClient, so the connection is closed here.
          conn->close();
          co_return Error::New("transport/internet/tls", "no TLS settings").AtError();
        }
        EchDnsResolver resolver;
        // Built in its own statement because the call below moves config away.
        if (!config->ech_dns_server.empty()) resolver = ResolverFor(ctx, *config);
        auto secured = co_await SecureClient(std::move(conn), std::move(config), ctx, std::move(dest), false,
                                             std::move(resolver));
        if (!secured) co_return secured.error();
        co_return stream::StreamPtr(std::move(*secured));
      });
}

}  // namespace kh::tls
