/*
 * Turns the JSON settings of the raw TCP transport into a Config and sets up outgoing connections
 * from it. RegisterTcpTransport files a dialer, a default-settings creator and a settings builder
 * under "tcp"; the dialer copies the stored settings and calls Dial, which opens the socket and
 * hands it to ClientConn. ClientConn stacks the optional layers on the stream, security first and
 * the HTTP header above it.
 */
#include "core/transport/internet/tcp/config.h"

#include <boost/json.hpp>

#include "core/common/log/log.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/security.h"

namespace kh::tcp {

namespace {
constexpr std::string_view kComponent = "transport/internet/tcp";
}

// Null gives the default Config. Keys are matched in lower case, so "acceptProxyProtocol" and
// "AcceptProxyProtocol" are the same setting, and unknown keys are skipped without an error.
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
      // The first dereference opens the Result, the second the optional inside it. Type "none"
      // gives an empty optional, so HeaderSettings stays null and ClientConn adds no wrapper.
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
  // DialSystem gets only a raw pointer; the sockopt parameter keeps the settings alive across the
  // suspension and is moved into the context afterwards.
  auto conn = co_await transport::internet::DialSystem(ctx, destination, sockopt.get());
  if (!conn) co_return conn.error();
  co_return co_await ClientConn(std::move(*conn), std::move(transport), std::move(security),
                                transport::internet::ContextWithDialSockopt(ctx, std::move(sockopt)),
                                std::move(destination));
}

Task<Result<stream::StreamPtr>> ClientConn(stream::StreamPtr conn, Config transport, SecuritySettings security,
                                           Context ctx, net::Destination destination) {
  if (!security.Type.empty()) {
    auto secured = co_await transport::internet::SecureClient(std::move(conn), std::move(security.Type),
                                                              std::move(security.Settings), ctx, destination);
    if (!secured) co_return secured.error();
    conn = std::move(*secured);
  }
  // Wrapping after the security step puts the fake head inside the secured session. Nothing is
  // sent here: the head waits for the first write.
  if (transport.HeaderSettings)
    conn = std::make_unique<HttpHeaderClientStream>(std::move(conn), transport.HeaderSettings);
  co_return conn;
}

Result<void> RegisterTcpTransport() {
  namespace internet = transport::internet;
  KH_TRY(internet::RegisterTransportDialer(
      "tcp", [](Context ctx, net::Destination dest, internet::MemoryStreamConfigPtr settings) -> Task<Result<stream::StreamPtr>> {
        Config transport;
        // Settings of another type, or none, leave the default Config in place. The copy lets Dial
        // move from its arguments without touching the stored settings.
        if (auto own = core::SettingsAs<Config>(settings->ProtocolSettings)) transport = *own;
        SecuritySettings security{settings->SecurityType, settings->SecuritySettings};
        co_return co_await Dial(std::move(ctx), std::move(dest), std::move(transport), std::move(security),
                                settings->SocketSettings);
      }));
  KH_TRY(internet::RegisterProtocolConfigCreator("tcp", [] { return std::make_shared<const Config>(); }));
  return internet::RegisterTransportSettingsBuilder("tcp", [](const boost::json::value& v) -> Result<core::TypedMessage> {
    auto c = ParseRawSettings(v);
    if (!c) return c.error();
    return core::TypedMessage(std::make_shared<const Config>(std::move(*c)));
  });
}

}  // namespace kh::tcp
