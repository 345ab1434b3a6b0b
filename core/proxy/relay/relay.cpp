#include "core/proxy/relay/relay.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kh::relay {

namespace asio = boost::asio;

Task<Result<stream::StreamPtr>> DialWithRetry(const Context& ctx, core::outbound::Dialer& dialer,
                                              net::Destination dest, std::string_view component) {
  std::vector<Error> errs;
  for (int n = 0; n < 5; ++n) {
    auto conn = co_await dialer.Dial(ctx, dest);
    if (conn) co_return std::move(*conn);
    if (errs.empty() || errs.back().String() != conn.error().String()) errs.push_back(conn.error());
    if (ctx.Done()) break;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100 * n));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::string text = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += " ";
    text += errs[i].String();
  }
  text += "]";
  co_return Error::New(component, "failed to find an available destination")
      .Base(Error::New("common/retry", text).Base(Error::New("common/retry", "all retry attempts failed")))
      .AtWarning();
}

void AcceptOnlyFrom(stream::Stream& conn, const net::Destination& relay) {
  if (!conn.is_datagram() || conn.lower() != nullptr || conn.native_handle() < 0 || !relay.address.IsIP()) return;
  const int fd = conn.native_handle();
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
  sockaddr_storage peer{};
  auto ip = relay.address.IP();
  if (local.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&peer);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(relay.port);
    if (relay.address.IsIPv4()) {
      s6->sin6_addr.s6_addr[10] = 0xff;
      s6->sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&s6->sin6_addr.s6_addr[12], ip.data(), 4);
    } else {
      std::memcpy(&s6->sin6_addr, ip.data(), 16);
    }
    len = sizeof(sockaddr_in6);
  } else {
    if (!relay.address.IsIPv4()) return;
    auto* s4 = reinterpret_cast<sockaddr_in*>(&peer);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(relay.port);
    std::memcpy(&s4->sin_addr, ip.data(), 4);
    len = sizeof(sockaddr_in);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), len) != 0) return;
  std::array<uint8_t, 64> scratch{};
  while (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) >= 0) {
  }
}

Flow::Flow(const Context& ctx, pipe::Link& link, core::policy::Session policy, Executor ex)
    : ctx_(ctx),
      link_(link),
      policy_(std::move(policy)),
      input_(*link.Reader, killed_),
      cancel_(ctx, std::move(ex), [this] { Kill(); }, policy_.Timeouts.ConnectionIdle),
      timer_(cancel_.timer()) {}

Task<Result<buf::MultiBuffer>> Flow::FirstPayload(std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (link_.Reader->ReadMultiBufferTimeout(wait) || killed_.Wait());
  if (first.index() == 1) co_return ErrCanceled();
  co_return std::move(std::get<0>(first));
}

void Flow::Hold(stream::Stream* conn) { conns_.push_back(conn); }

void Flow::Kill() {
  for (auto* c : conns_) c->close();
  killed_.Signal();
  if (!downlinkDone_) link_.Writer->Interrupt();
}

void Flow::Fail(Error e) {
  if (!firstError_) firstError_ = std::move(e);
  Kill();
}

Task<Result<void>> Flow::RunRequest(Step step) {
  auto r = co_await step(*this);
  if (!r) {
    Fail(r.error());
    co_return r.error();
  }
  timer_->SetTimeout(policy_.Timeouts.DownlinkOnly);
  co_return Ok();
}

Task<Result<void>> Flow::RunResponse(Step step) {
  auto r = co_await step(*this);
  if (!r) {
    Fail(r.error());
    co_return r.error();
  }
  downlinkDone_ = true;
  timer_->SetTimeout(policy_.Timeouts.UplinkOnly);
  (void)link_.Writer->Close();
  co_return Ok();
}

Task<Result<void>> Flow::Run(Step request, Step response, std::string_view component) {
  using namespace asio::experimental::awaitable_operators;
  co_await (RunRequest(std::move(request)) && RunResponse(std::move(response)));
  timer_.reset();
  cancel_.Stop();
  if (firstError_) co_return Error::New(component, "connection ends").Base(firstError_).AtInfo();
  co_return Ok();
}

}  // namespace kh::relay
