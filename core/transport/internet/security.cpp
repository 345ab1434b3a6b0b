#include "core/transport/internet/security.h"

#include <map>
#include <mutex>

namespace kh::transport::internet {
namespace {

constexpr std::string_view kComponent = "transport/internet";

struct Registry {
  std::mutex mu;
  std::map<std::string, SecurityClient, std::less<>> clients;
};
Registry& Clients() {
  static Registry r;
  return r;
}

}  // namespace

Result<void> RegisterSecurityClient(std::string_view name, SecurityClient client) {
  auto& r = Clients();
  std::lock_guard lock(r.mu);
  if (!r.clients.emplace(std::string(name), std::move(client)).second)
    return Error::New(kComponent, "security layer ", name, " already registered").AtError();
  return {};
}

Task<Result<stream::StreamPtr>> SecureClient(stream::StreamPtr conn, std::string security_type,
                                             std::shared_ptr<const void> settings, Context ctx, net::Destination dest) {
  if (security_type.empty()) co_return conn;
  SecurityClient client;
  {
    auto& r = Clients();
    std::lock_guard lock(r.mu);
    auto it = r.clients.find(security_type);
    if (it != r.clients.end()) client = it->second;
  }
  if (!client) {
    conn->close();
    co_return Error::New(kComponent, "security layer \"", security_type, "\" is not implemented yet").AtError();
  }
  co_return co_await client(std::move(conn), std::move(settings), std::move(ctx), std::move(dest));
}

}  // namespace kh::transport::internet
