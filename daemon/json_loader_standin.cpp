#include "daemon/json_loader_standin.h"

#include <boost/json/parse.hpp>

#include "core/common/log/log.h"
#include "core/core/registry.h"
#include "daemon/protocol.h"

namespace kh::daemon {

Result<void> RegisterJsonLoaderStandIn() {
  core::ConfigFormat format;
  format.Name = "JSON";
  format.Extension = {"json"};
  format.Loader = [](std::string_view input) -> Result<core::Config> {
    boost::json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(input, ec, {}, options);
    if (ec) return Error::New("infra/conf", "failed to read config: ", ec.message());
    if (!doc.is_object()) return Error::New("infra/conf", "config is not a JSON object");
    log::LogError(Severity::Warning,
                  Error::New("infra/conf",
                             "configuration loading is not available yet: no section of the "
                             "document is applied, the instance has its default features only")
                      .AtWarning());
    return core::Config{};
  };
  return core::RegisterConfigLoader(std::move(format));
}

}  // namespace kh::daemon
