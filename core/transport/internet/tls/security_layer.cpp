#include "core/transport/internet/tls/security_layer.h"

#include "core/transport/internet/security.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/tls/client_security.h"
#include "core/transport/internet/tls/config.h"

namespace kh::tls {

Result<void> RegisterTlsSecurity() {
  namespace internet = transport::internet;
  KH_TRY(internet::RegisterSecuritySettingsBuilder("tls", [](const boost::json::value& v) -> Result<std::shared_ptr<const void>> {
    auto parsed = ParseTlsSettings(v);
    if (!parsed) return parsed.error();
    auto built = parsed->Build();
    if (!built) return built.error();
    return std::shared_ptr<const void>(std::move(*built));
  }));
  return internet::RegisterSecurityClient(
      "tls", [](stream::StreamPtr conn, std::shared_ptr<const void> settings, Context ctx,
                net::Destination dest) -> Task<Result<stream::StreamPtr>> {
        if (!settings) {
          conn->close();
          co_return Error::New("transport/internet/tls", "no TLS settings").AtError();
        }
        auto config = std::static_pointer_cast<const Config>(settings);
        auto secured = co_await SecureClient(std::move(conn), std::move(config), std::move(ctx), std::move(dest));
        if (!secured) co_return secured.error();
        co_return stream::StreamPtr(std::move(*secured));
      });
}

}  // namespace kh::tls
