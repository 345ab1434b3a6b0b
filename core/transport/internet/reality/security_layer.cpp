#include <boost/json.hpp>

#include "core/transport/internet/reality/reality.h"
#include "core/transport/internet/security.h"
#include "core/transport/internet/stream_config.h"

namespace kh::reality {

Result<void> RegisterRealitySecurity() {
  namespace internet = transport::internet;
  KH_TRY(internet::RegisterSecuritySettingsBuilder(
      "reality", [](const boost::json::value& v) -> Result<std::shared_ptr<const void>> {
        auto parsed = ParseRealitySettings(v);
        if (!parsed) return parsed.error();
        auto built = parsed->Build();
        if (!built) return built.error();
        return std::shared_ptr<const void>(std::move(*built));
      }));
  return internet::RegisterSecurityClient(
      "reality", [](stream::StreamPtr conn, std::shared_ptr<const void> settings, Context ctx,
                    net::Destination dest) -> Task<Result<stream::StreamPtr>> {
        if (!settings) {
          conn->close();
          co_return Error::New("transport/internet/reality", "no REALITY settings").AtError();
        }
        auto config = std::static_pointer_cast<const Config>(settings);
        auto secured = co_await UClient(std::move(conn), std::move(config), std::move(ctx), std::move(dest));
        if (!secured) co_return secured.error();
        co_return stream::StreamPtr(std::move(*secured));
      });
}

}  // namespace kh::reality
