/*
 * Carries the shared steps of a proxied flow: picking its target, dialing, limiting a UDP socket
 * to one peer, and running both directions under one idle timer. Flow::Run starts the request and
 * response steps together, and each half changes the timer when it ends well. Both halves share
 * the kill signal, the timer and the first error, from which Run makes its result.
 */
#include "core/proxy/relay/relay.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/session/session.h"
#include "core/proxy/forward/retry.h"
#include "core/proxy/relay/outbound.h"

namespace kh::relay {

namespace asio = boost::asio;

Result<std::shared_ptr<session::Outbound>> TakeTarget(const Context& ctx, std::string_view name,
                                                      session::SpliceState splice, std::string_view component) {
  auto obs = session::OutboundsFromContext(ctx);
  if (!obs || obs->empty() || !obs->back()->Target.IsValid())
    return Error::New(component, "target not specified").AtError();
  std::shared_ptr<session::Outbound> ob = obs->back();
  ob->Name = std::string(name);
  forward::DeclareSplice(*ob, splice);
  return ob;
}

Task<Result<stream::StreamPtr>> DialWithRetry(const Context& ctx, core::outbound::Dialer& dialer,
                                              net::Destination dest, std::string_view component) {
  // The lambda dials anew for each attempt; if Retry gives up, its error becomes the base of the
  // warning below.
  auto conn = co_await forward::Retry<stream::StreamPtr>(
      ctx, 5, std::chrono::milliseconds(100), [&](int) { return dialer.Dial(ctx, dest); });
  if (!conn) co_return Error::New(component, "failed to find an available destination").Base(conn.error()).AtWarning();
  co_return std::move(*conn);
}

// Connects the UDP socket to the relay so that the kernel delivers only datagrams from that
// address and port. Streams layered over another, streams without a descriptor and relays given by
// name are left as they are.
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
  // Connecting does not remove datagrams already queued from other senders, so the queue is
  // emptied here, including anything the relay itself sent earlier. Each recv takes one whole
  // datagram, cutting off what exceeds 64 bytes. A result of 0 is an empty datagram, so the loop
  // goes on until recv reports an error, as it does on an empty queue.
  std::array<uint8_t, 64> scratch{};
  while (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) >= 0) {
  }
}

Flow::Flow(const Context& ctx, pipe::Link& link, core::policy::Session policy, Executor ex)
    : FlowState(link),
      ctx_(ctx),
      policy_(std::move(policy)),
      input_(*link.Reader, killed),
      cancel_(ctx, std::move(ex), [this] { Kill(); }, policy_.Timeouts.ConnectionIdle),
      timer_(cancel_.timer()) {}

// The cancel callback uses `this`, so it is stopped before the connections are closed.
Flow::~Flow() {
  cancel_.Stop();
  CloseConnections();
}

void Flow::CloseConnections() {
  FlowState::CloseConnections();
  if (second_) second_->close();
}

// Races the timed read against the kill signal; index 1 means the kill finished first.
Task<Result<buf::MultiBuffer>> Flow::FirstPayload(std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (link.Reader->ReadMultiBufferTimeout(wait) || killed.Wait());
  if (first.index() == 1) co_return ErrCanceled();
  co_return std::move(std::get<0>(first));
}

Task<Result<void>> Flow::RunRequest(Step step) {
  auto r = co_await step(*this);
  if (!r) {
    Fail(r.error());
    co_return r.error();
  }
  // A spliced response records no activity; shortening the timer now would cut it mid-transfer.
  if (!splice.started()) timer_->SetTimeout(policy_.Timeouts.DownlinkOnly);
  co_return Ok();
}

Task<Result<void>> Flow::RunResponse(Step step) {
  auto r = co_await step(*this);
  if (!r) {
    Fail(r.error());
    co_return r.error();
  }
  // Only the uplink can still be running, so the idle limit changes to the uplink-only one.
  downlink_done = true;
  timer_->SetTimeout(policy_.Timeouts.UplinkOnly);
  (void)link.Writer->Close();
  co_return Ok();
}

Task<Result<void>> Flow::Run(Step request, Step response, std::string_view component) {
  using namespace asio::experimental::awaitable_operators;
  // Waits for both halves. A failed step returns its error as a value rather than throwing, so
  // `&&` does not cancel the other half, and the outcome is taken from `first_error` below.
  co_await (RunRequest(std::move(request)) && RunResponse(std::move(response)));
  timer_.reset();
  cancel_.Stop();
  if (first_error) co_return Error::New(component, "connection ends").Base(first_error).AtInfo();
  co_return Ok();
}

}  // namespace kh::relay
