// Webhook targets of routing rules, as written in documents: every URL parses into a target or
// an error; a parsed target always has a request target starting with "/", a TCP target a host,
// and the unix socket address it gives fits a sockaddr_un path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/app/router/webhook.h"

using namespace kh::app::router;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto t = ParseWebhookTarget(url);
  if (!t.ok()) return 0;
  if (t->target.empty() || t->target[0] != '/') __builtin_trap();
  if (t->kind == WebhookTarget::Kind::Unix) {
    if (t->socket.empty()) __builtin_trap();
    if (t->socket.size() > kMaxUnixSocketName || UnixSocketAddress(t->socket).size() > 108) __builtin_trap();
  } else if (t->host.empty()) {
    __builtin_trap();
  }
  return 0;
}
