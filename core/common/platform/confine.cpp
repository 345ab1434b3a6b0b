#include "core/common/platform/confine.h"

namespace kh::platform {

Result<std::string> ConfineWebhookSocket(std::string_view target) {
  return Error::New("common/platform", "webhook unix socket is not allowed: ", target);
}

}  // namespace kh::platform
