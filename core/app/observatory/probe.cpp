/*
 * Performs a single timed HTTP request, either through a named outbound or straight from this
 * host. ProbeThrough parses the URL, opens a stream, wraps it in TLS for https and lets Exchange
 * send the request and measure the time. A timer and a child context made for this probe bound the
 * work: when the timer expires it cancels the context, and CloseOnCancel ties the stream to that.
 * Each way out after they are made must stop the timer and cancel the context. Report collects
 * what the outbound says about its connection, to be returned beside the probe's own error.
 */
#include "core/app/observatory/probe.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <mutex>

#include "core/common/signal/close_on_cancel.h"
#include "core/common/session/session.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/link_stream.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/shapes.h"

namespace kh::app::observatory {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kCaller = "app/observatory";
// Response headers beyond this are not read: the probe only needs the status line.
constexpr size_t kMaxHeader = 64 << 10;
// A body read for timing is bounded too; reading stops there as if it had ended.
constexpr size_t kMaxBody = 4 << 20;

// Keeps the first connection error that the outbound reports for the probe's flow.
class Report final : public session::TrackedConnectionError {
 public:
  void SubmitError(const Error& e) override {
    std::lock_guard lock(mu_);
    // Later errors are ignored, but one with an empty text leaves the place free for the next.
    if (text_.empty()) text_ = e.String();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct Target {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string path;
};

Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return Error::New(kCaller, "cannot understand address");
  Target t;
  std::string scheme = u->scheme();
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") return Error::New(kCaller, "cannot understand address");
  // An IPv6 host comes back without its brackets, as the address parser and the TLS server name
  // need it; RequestText puts them back.
  t.host = u->host_address();
  if (t.host.empty()) return Error::New(kCaller, "cannot understand address");
  t.port = t.tls ? 443 : 80;
  if (u->has_port()) {
    if (u->port_number() == 0) return Error::New(kCaller, "cannot understand address");
    t.port = u->port_number();
  }
  // The path stays percent-encoded because it goes into the request line as it is. An empty path
  // must become "/" there.
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

std::string RequestText(const Target& t, std::string_view method) {
  utils::Headers h;
  utils::TryDefaultHeadersWith(h, "nav");
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  // The port is named only when it is not the scheme's default: https on 443 gives "example.com",
  // on 8443 "example.com:8443".
  if (t.port != (t.tls ? 443 : 80)) host += ":" + std::to_string(t.port);
  std::string out = std::string(method) + " " + t.path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : h.Fields()) {
    // Left out because "Connection: close" is added below; Exchange relies on the server closing
    // the stream to find the end of the body.
    if (name == "Connection") continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

// The status code of a response head ("HTTP/1.1 204 No Content"), or 0.
int StatusOf(std::string_view head) {
  // Twelve characters are "HTTP/1.1", a space and three digits.
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') return 0;
  int code = 0;
  auto [p, ec] = std::from_chars(head.data() + 9, head.data() + 12, code);
  // All three characters must be consumed, so "20x" gives 0, which Exchange treats as a malformed
  // response.
  return ec == std::errc() && p == head.data() + 12 ? code : 0;
}

// Sends the request and reads the response head (and the body, when asked); the elapsed time
// runs from just before the request is sent.
Task<Result<ProbeResult>> Exchange(stream::Stream& s, const Target& t, const ProbeRequest& r) {
  std::string request = RequestText(t, r.method);
  // Taken after the request text is built and, for https, after the TLS handshake, so neither is
  // part of the measured time.
  auto start = std::chrono::steady_clock::now();
  if (auto w = co_await s.write(asio::buffer(request)); !w) co_return w.error();
  std::string head;
  char buf[4096];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    // Checked before the read, so the head can pass the limit by at most one buffer of 4096 bytes.
    if (head.size() > kMaxHeader) co_return Error::New(kCaller, "response header too long");
    auto n = co_await s.read_some(asio::buffer(buf));
    if (!n) co_return n.error();
    head.append(buf, *n);
    // Searches the whole head again, so an empty line split between two reads is still found.
    end = head.find("\r\n\r\n");
  }
  ProbeResult result;
  result.status = StatusOf(head);
  if (result.status == 0) co_return Error::New(kCaller, "malformed HTTP response");
  if (r.read_body && r.method == "GET") {
    // The request asked the server to close after the response: the body ends with the stream.
    size_t body = head.size() - end - 4;
    // Starts from the body bytes that came with the head: 300 bytes read and the blank line found
    // at 250 leave 46.
    while (body < kMaxBody) {
      auto n = co_await s.read_some(asio::buffer(buf));
      if (!n) break;
      body += *n;
    }
  }
  result.elapsed = std::chrono::steady_clock::now() - start;
  co_return result;
}

}  // namespace

Task<std::variant<ProbeResult, ProbeFailure>> ProbeThrough(Context core_ctx, core::routing::Dispatcher* dispatcher,
                                                           std::string tag, ProbeRequest request) {
  auto target = ParseTarget(request.url);
  // Nothing has been opened yet, so this return needs no cleaning up.
  if (!target) co_return ProbeFailure{target.error(), {}};
  Executor ex = co_await asio::this_coro::executor;

  // Shared with the session context, because the outbound may still hold it when this coroutine
  // has ended.
  auto report = std::make_shared<Report>();
  auto [ctx, cancel] = core_ctx.WithCancel();
  ctx = session::ContextWithTrackedConnectionError(ctx, report);
  auto timer = std::make_shared<asio::steady_timer>(ex, request.timeout);
  timer->async_wait([cancel = cancel](boost::system::error_code ec) {
    // An error code means that the timer was cancelled because the probe ended first; only a real
    // expiry cancels the context.
    if (!ec) cancel();
  });

  net::Destination dest = net::TCPDestination(net::ParseAddress(target->host), target->port);
  stream::StreamPtr s;
  if (dispatcher) {
    ctx = session::SetForcedOutboundTagToContext(ctx, tag);
    session::ContentFromContext(ctx)->SkipDNSResolve = true;
    auto link = dispatcher->Dispatch(ctx, dest);
    if (!link) {
      // Without this the timer would stay pending until the full timeout has passed.
      timer->cancel();
      cancel();
      co_return ProbeFailure{Error::New(kCaller, "cannot dial remote address ", dest.NetAddr()).Base(link.error()),
                             report->Text()};
    }
    s = std::make_unique<transport::internet::LinkStream>(ex, std::move(link->Reader), std::move(link->Writer), dest,
                                                          false);
  } else {
    auto dialed = co_await transport::internet::DialSystem(ctx, dest, nullptr);
    if (!dialed) {
      timer->cancel();
      cancel();
      co_return ProbeFailure{Error::New(kCaller, "cannot dial remote address ", dest.NetAddr()).Base(dialed.error()),
                             report->Text()};
    }
    s = std::move(*dialed);
  }
  if (target->tls) {
    auto config = std::make_shared<tls::ClientConfig>();
    config->shape = tls::ChromeShape();
    config->server_name = target->host;
    // Exchange speaks HTTP/1.1 only, so a server must not be offered HTTP/2.
    config->alpn = {"http/1.1"};
    s = std::make_unique<tls::Client>(std::move(s), std::move(config));
  }

  Result<ProbeResult> result = Error::New(kCaller, "not run");
  {
    // Covers the handshake and the exchange, so that a timeout or a cancelled core context can end
    // a read that would otherwise wait on.
    signal::CloseOnCancel guard(ctx, ex, *s);
    if (target->tls) {
      auto hs = co_await static_cast<tls::Client&>(*s).Handshake();
      if (!hs) result = Error::New(kCaller, "cannot finish connection").Base(hs.error());
    }
    if (!target->tls || static_cast<tls::Client&>(*s).handshake_complete()) {
      result = co_await Exchange(*s, *target, request);
      if (!result) result = Error::New(kCaller, "outbound failed to relay connection").Base(result.error());
    }
    // Disarmed before the stream is closed and the context cancelled below, since that cancel is
    // the normal end and not a timeout.
    guard.Disarm();
  }
  timer->cancel();
  s->close();
  cancel();
  // The report is read last, so it includes what the outbound submitted during the exchange.
  if (!result) co_return ProbeFailure{result.error(), report->Text()};
  co_return *result;
}

}  // namespace kh::app::observatory
