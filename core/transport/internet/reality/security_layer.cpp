/*
 * Makes "reality" available as a stream security by registering a builder, which turns the JSON
 * settings into a typed message, and a client, which recovers the Config from such a message and
 * runs the handshake over the connection it is given.
 */
#include <boost/json.hpp>

#include "core/transport/internet/reality/reality.h"
#include "core/transport/internet/security.h"
#include "core/transport/internet/stream_config.h"

namespace kh::reality {

Result<void> RegisterRealitySecurity() {
  namespace internet = transport::internet;
  KH_TRY(internet::RegisterSecuritySettingsBuilder(
      "reality", [](const boost::json::value& v) -> Result<core::TypedMessage> {
        auto parsed = ParseRealitySettings(v);
        if (!parsed) return parsed.error();
        auto built = parsed->Build();
        if (!built) return built.error();
        return core::TypedMessage(std::move(*built));
      }));
  return internet::RegisterSecurityClient(
      "reality", [](stream::StreamPtr conn, core::TypedMessage settings, Context ctx,
                    net::Destination dest) -> Task<Result<stream::StreamPtr>> {
        auto config = core::SettingsAs<Config>(settings);
        // A message that holds no Config ends the dial here. The connection is closed explicitly
        // because UClient, which would otherwise take it over, is not reached.
        if (!config) {
          conn->close();
          co_return Error::New("transport/internet/reality", "no REALITY settings").AtError();
        }
        auto secured = co_await UClient(std::move(conn), std::move(config), std::move(ctx), std::move(dest));
        if (!secured) co_return secured.error();
        co_return stream::StreamPtr(std::move(*secured));
      });
}

}  // namespace kh::reality
