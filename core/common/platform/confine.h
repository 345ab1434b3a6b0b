// Where a configuration document may make the core create files or connect: files it names (log
// files, the TLS key log) and unix-socket webhook targets are kept inside directories owned by
// the daemon.
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/result.h"

namespace kh::platform {

// Checks a unix-socket webhook target ("/path" or "@abstract") and gives the path to connect
// to, or an error when the target lies outside the daemon's webhook directory.
Result<std::string> ConfineWebhookSocket(std::string_view target);

}  // namespace kh::platform
