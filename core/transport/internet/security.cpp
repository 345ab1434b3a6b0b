/*
 * Looks up a connection's security layer by name and runs its handshake under a time limit.
 * Modules fill a process-wide registry through RegisterSecurityClient, which has to happen before
 * SecureClient asks for that name. A dial's socket settings travel separately, as a typed value in
 * the context.
 */
#include "core/transport/internet/security.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/registry/registry.h"

#include "core/common/log/log.h"
#include "core/common/session/session.h"

namespace kh::transport::internet {
namespace {

constexpr std::string_view kComponent = "transport/internet";
// The "handshake" timeout of the default policy level, for dials whose outbound set none.
constexpr std::chrono::seconds kDefaultHandshakeTimeout{60};

Registry<SecurityClient>& Clients() {
  static Registry<SecurityClient> r;
  return r;
}

// The context is searched by type, so this wrapper keeps the entry apart from other values stored
// there.
struct DialSockoptValue {
  std::shared_ptr<const SocketConfig> v;
};

}  // namespace

Context ContextWithDialSockopt(const Context& ctx, std::shared_ptr<const SocketConfig> sockopt) {
  return ctx.With(std::make_shared<DialSockoptValue>(DialSockoptValue{std::move(sockopt)}));
}

std::shared_ptr<const SocketConfig> DialSockoptFromContext(const Context& ctx) {
  auto v = ctx.Value<DialSockoptValue>();
  return v ? v->v : nullptr;
}

Result<void> RegisterSecurityClient(std::string_view name, SecurityClient client) {
  if (!Clients().Add(name, std::move(client)))
    return Error::New(kComponent, "security layer ", name, " already registered").AtError();
  return {};
}

Task<Result<stream::StreamPtr>> SecureClient(stream::StreamPtr conn, std::string security_type,
                                             core::TypedMessage settings, Context ctx, net::Destination dest) {
  if (security_type.empty()) co_return conn;
  SecurityClient client = Clients().Find(security_type);
  if (!client) {
    // Past this point conn is moved into the client, so this is the one failure where it is closed
    // here.
    conn->close();
    co_return Error::New(kComponent, "security layer \"", security_type, "\" is not implemented yet").AtError();
  }
  // The handshake runs under a context of its own, cancelled with the flow's or when the
  // handshake timeout expires; the layers end their handshake when it is.
  const std::chrono::nanoseconds timeout = session::HandshakeTimeoutFromContext(ctx).value_or(kDefaultHandshakeTimeout);
  auto [hctx, cancel] = ctx.WithCancel();
  // Shared with the timer's handler, which may still run after this coroutine has finished.
  auto timed_out = std::make_shared<bool>(false);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  timer.async_wait([timed_out, cancel = cancel](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    cancel();
  });
  auto secured = co_await client(std::move(conn), std::move(settings), hctx, std::move(dest));
  timer.cancel();
  cancel();
  // A finished handshake wins even if the timer fired meanwhile.
  if (secured) co_return secured;
  if (*timed_out)
    co_return Error::New(kComponent, security_type, " handshake timed out after ",
                         log::FormatDuration(timeout))
        .Base(secured.error());
  // Tests ctx, not hctx: the cancel() above has already ended hctx, so hctx would make any layer
  // error look like a cancelled flow.
  if (ctx.Done()) co_return Error::New(kComponent, security_type, " handshake ended").Base(ctx.Err());
  co_return secured.error();
}

}  // namespace kh::transport::internet
