// The webhook of a routing rule: each time the rule decides a flow, an event describing the flow
// is POSTed as JSON to an HTTP(S) URL or to an HTTP server on a unix socket, in the background.
//
// Target forms: "http://..." and "https://..." (the certificate and name are checked against the
// system's trusted roots); "/path/to.sock" or "@abstract" (request to "/" on host localhost);
// "/path/to.sock:/hook?x=1" (request to the path after the colon). "@@name" is an abstract
// socket whose name is padded with zero bytes to the full address length. Unix-socket targets
// are only reached when the platform's webhook confinement allows them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/app/router/config.h"
#include "core/common/errors/result.h"
#include "core/core/features/routing.h"

namespace kh::app::router {

// Where one webhook URL sends its requests.
struct WebhookTarget {
  enum class Kind { Http, Https, Unix } kind = Kind::Http;
  std::string host;    // TCP host, or "localhost" for unix sockets
  uint16_t port = 0;   // TCP port
  std::string socket;  // unix socket as written ("/path", "@name", "@@name")
  std::string target;  // request target: path and query, "/" at least
};

// Longest unix socket name a target may give, as written ("/path", "@name", "@@name").
inline constexpr size_t kMaxUnixSocketName = 107;

// Parses a webhook URL; errors for other schemes, malformed URLs and socket names too long for a
// unix socket address.
Result<WebhookTarget> ParseWebhookTarget(std::string_view url);

// The sockaddr_un path bytes for a unix socket name returned by the confinement check: a path as
// is, "@name" as an abstract name ("\0name"), "@@name" as the abstract name "\0@name"... padded
// with zero bytes to the full 108 bytes.
std::string UnixSocketAddress(std::string_view name);

// The event record of one decision: "email", "level", "protocol", "network", "source",
// "destination", "originalTarget", "routeTarget", "inboundTag", "inboundName", "inboundLocal",
// "outboundTag", "ts"; values the routing view does not carry are null.
boost::json::object WebhookEvent(const core::routing::Context& ctx, std::string_view outboundTag, int64_t unixTime);

class WebhookNotifier : public std::enable_shared_from_this<WebhookNotifier> {
 public:
  // Requests run on `executor`, which must be served until Close returns.
  static std::shared_ptr<WebhookNotifier> Make(WebhookConfig config, boost::asio::any_io_executor executor);
  ~WebhookNotifier();

  // Builds the event and posts it in the background (dropped while closing, or when the same
  // user's e-mail fired less than `deduplication` seconds ago).
  void Fire(const core::routing::Context& ctx, std::string_view outboundTag);
  // Stops accepting events and waits for the posts in progress and the cleanup task. Must not be
  // called on the executor's own thread.
  void Close();

  // E-mails currently remembered for deduplication.
  size_t RememberedUsers() const;

 private:
  WebhookNotifier(WebhookConfig config, boost::asio::any_io_executor executor);
  void Post(std::string body);
  void StartCleanup();
  void Done();

  WebhookConfig config_;
  boost::asio::any_io_executor executor_;
  struct Cleanup;
  std::shared_ptr<Cleanup> cleanup_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closing_ = false;
  int running_ = 0;  // posts and the cleanup task
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};
using WebhookNotifierPtr = std::shared_ptr<WebhookNotifier>;

}  // namespace kh::app::router
