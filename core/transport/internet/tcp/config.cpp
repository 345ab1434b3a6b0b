#include "core/transport/internet/tcp/config.h"

#include <boost/json.hpp>

#include "core/common/log/log.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/tls/client_security.h"

namespace kh::tcp {

namespace {
constexpr std::string_view kComponent = "transport/internet/tcp";
}

Result<Config> ParseRawSettings(const boost::json::value& v) {
  Config c;
  if (v.is_null()) return c;
  if (!v.is_object()) return Error::New("infra/conf", "rawSettings must be an object");
  for (const auto& [k, x] : v.get_object()) {
    std::string key(k);
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key == "header") {
      auto h = ParseHeaderSettings(x);
      if (!h) return h.error();
      if (*h) c.HeaderSettings = std::make_shared<const HttpHeaderConfig>(std::move(**h));
    } else if (key == "acceptproxyprotocol") {
      if (!x.is_bool()) return Error::New("infra/conf", "invalid value of \"acceptProxyProtocol\"");
      c.AcceptProxyProtocol = x.get_bool();
    }
  }
  return c;
}

Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination destination, Config transport,
                                     SecuritySettings security, std::shared_ptr<const transport::internet::SocketConfig> sockopt) {
  log::LogWithContext(ctx, Severity::Info, Error::New(kComponent, "dialing TCP to ", destination.String()));
  auto conn = co_await transport::internet::DialSystem(ctx, destination, sockopt.get());
  if (!conn) co_return conn.error();
  co_return co_await ClientConn(std::move(*conn), std::move(transport), std::move(security), std::move(ctx),
                                std::move(destination));
}

Task<Result<stream::StreamPtr>> ClientConn(stream::StreamPtr conn, Config transport, SecuritySettings security,
                                           Context ctx, net::Destination destination) {
  if (security.tls) {
    auto secured = co_await tls::SecureClient(std::move(conn), security.tls, ctx, destination);
    if (!secured) co_return secured.error();
    conn = std::move(*secured);
  }
  if (transport.HeaderSettings)
    conn = std::make_unique<HttpHeaderClientStream>(std::move(conn), transport.HeaderSettings);
  co_return conn;
}

Result<void> RegisterTcpTransport() {
  return transport::internet::RegisterTransportDialer(
      "tcp", [](Context ctx, net::Destination dest,
                transport::internet::MemoryStreamConfigPtr settings) -> Task<Result<stream::StreamPtr>> {
        Config transport;
        if (settings->ProtocolSettings) transport = *static_cast<const Config*>(settings->ProtocolSettings.get());
        SecuritySettings security;
        if (settings->SecurityType == "tls")
          security.tls = std::static_pointer_cast<const tls::Config>(settings->SecuritySettings);
        else if (!settings->SecurityType.empty())
          co_return Error::New(kComponent, "unknown security type: ", settings->SecurityType);
        co_return co_await Dial(std::move(ctx), std::move(dest), std::move(transport), std::move(security),
                                settings->SocketSettings);
      });
}

}  // namespace kh::tcp
