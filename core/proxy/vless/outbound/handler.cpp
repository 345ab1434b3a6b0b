/*
 * Carries a flow to a VLESS server and its answer back. Process takes the target from the context,
 * gets a connection by dialling with retries or from a queue of connections opened ahead, settles
 * the command and framing, and then runs a request and a response task side by side. Both tasks
 * share one Flow, and a failure in either goes through Flow::Fail, which closes the connection and
 * wakes the other. The Flow must be fully set up before the tasks start, because they read its
 * command, Vision and XUDP settings without further coordination. Close ends the workers behind
 * the queue, and RegisterOutbound ties the configuration type to the handler.
 */
#include "core/proxy/vless/outbound/handler.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/app/policy/manager.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/common/signal/flow_cancel.h"
#include "core/common/signal/killable_reader.h"
#include "core/common/signal/notifier.h"
#include "core/common/signal/timer.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/proxy/vless/encoding/encoding.h"
#include "core/proxy/vless/encoding/xudp.h"
#include "core/proxy/vless/outbound/vision_io.h"

namespace kh::vless::outbound {

namespace asio = boost::asio;
// Makes asio operations return their error code in a tuple instead of throwing, which is why
// callers unpack results with auto [ec].
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using encoding::RequestCommand;

namespace {

// The wait's error code is discarded, so a cancelled wait simply returns early.
Task<void> SleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// Joins the texts with spaces inside brackets: two errors a and b give "[a b]", and an empty list
// gives "[]".
std::string RetryErrorsText(const std::vector<Error>& errs) {
  std::string s = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) s += " ";
    s += errs[i].String();
  }
  return s + "]";
}

bool IsVision(std::string_view flow) { return flow == kFlowVision || flow == kFlowVisionUdp443; }

// A connection opened ahead of a flow, usable until `expiry`.
struct PreConn {
  stream::StreamPtr conn;
  std::chrono::steady_clock::time_point expiry;
};

}  // namespace

// The queue between the pre-connection workers and the flows: a send waits until a flow takes
// the connection. Closing it stops the workers and fails the flows waiting on it.
struct Handler::PreConns {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<PreConn>)>;
  explicit PreConns(Executor ex) : channel(std::move(ex), 0) {}
  Channel channel;
  // Atomic because the workers poll it without holding the handler's mutex.
  std::atomic<bool> closed{false};
};

namespace {

// `base` is the context of every dial (it carries the handshake timeout).
Task<void> PreConnWorker(std::shared_ptr<Handler::PreConns> q, core::outbound::Dialer& dialer, net::Destination dest,
                         Context base) {
  // Each round dials one connection and offers it to the flows. The worker shares ownership of the
  // queue, so the queue stays valid after the handler has let go of it.
  while (!q->closed) {
    auto conn = co_await dialer.Dial(base, dest);
    // Close may have run during the dial. Nobody will receive this connection any more, so it is
    // closed here.
    if (q->closed) {
      if (conn) (*conn)->close();
      co_return;
    }
    if (!conn) {
      log::LogWithContext(Context(), Severity::Warning,
                          Error::New(kComponent, "pre-connect failed").Base(conn.error()).AtWarning());
      // Without a pause an unreachable server would be dialled in a tight loop.
      co_await SleepFor(kPreConnPause);
      continue;
    }
    // The lifetime starts when the dial completes, so time spent waiting for a flow counts against
    // it.
    auto pc = std::make_shared<PreConn>(PreConn{std::move(*conn), std::chrono::steady_clock::now() + kPreConnExpiry});
    auto [ec] = co_await q->channel.async_send(boost::system::error_code(), pc, kTuple);
    if (ec) {
      // The send failed because the queue was cancelled or closed. The worker still holds pc and
      // is the one left to close its connection.
      pc->conn->close();
      co_return;
    }
    co_await SleepFor(kPreConnPause);
  }
}

}  // namespace

// The state of one flow, shared by its request and response tasks.
struct Handler::Flow {
  // Lives in the coroutine frame of Process, which awaits both tasks before leaving, so they may
  // use it, and the link it refers to, by reference.
  Flow(Handler& handler, Context c, pipe::Link& l) : h(handler), ctx(std::move(c)), link(l) {}

  Handler& h;
  Context ctx;
  pipe::Link& link;
  stream::StreamPtr conn;
  // Not owned. Process refuses a Vision flow in which no such layer is found, so it is non-null in
  // the tasks whenever vision is true.
  tls::SecureStream* secure = nullptr;
  encoding::RequestHeader request;
  encoding::Addons addons;
  bool vision = false;
  bool xudp = false;
  // The real target of an XUDP flow. It is kept apart because the request header then names the
  // Mux marker instead.
  net::Destination udpTarget;
  xudp::GlobalID globalID{};
  vision::TrafficState ts;
  std::shared_ptr<signal::ActivityTimer> timer;
  core::policy::Session policy;
  // Only the first failure is kept: closing the connection makes the other task fail as well, and
  // that later error is just a consequence.
  Error firstError;
  // Set before the link's writer is closed, so that a later Kill does not interrupt output that
  // has already ended properly.
  bool downlinkDone = false;
  signal::Notifier killed;  // wakes the request task's read of the link
  // A non-empty cancel function is taken as the sign that a spliced response is under way.
  SpliceControl splice;

  // Ends both tasks: closes the connection, ends the wait for the link without losing what it
  // holds, and interrupts the link's output unless the response already ended.
  void Kill() {
    // The connection is still null if the flow is cancelled during the dial.
    if (conn) conn->close();
    if (splice.cancel) splice.cancel();
    killed.Signal();
    if (!downlinkDone) link.Writer->Interrupt();
  }
  void Fail(Error e) {
    if (!firstError) firstError = std::move(e);
    Kill();
  }

  Task<Result<void>> Request();
  Task<Result<void>> RequestSteps();
  Task<Result<void>> Response();
  Task<Result<void>> ResponseSteps();
};

Task<Result<void>> Handler::Flow::RequestSteps() {
  using namespace asio::experimental::awaitable_operators;
  // Writes the request header, then the first payload if one comes in time, then the rest of the
  // link. Everything goes through one buffered writer, which is switched to direct writing after
  // the first payload.
  auto connWriter = buf::NewWriter(*conn);
  buf::BufferedWriter buffered(*connWriter);
  if (auto r = co_await encoding::EncodeRequestHeader(buffered, request, addons); !r)
    co_return Error::New(kComponent, "failed to encode request header").Base(r.error()).AtWarning();

  // The payload writer: UDP framing, or Vision padding, under XUDP framing for a Mux request.
  buf::Writer* w = &buffered;
  // The optionals keep the chosen writers alive for the whole coroutine while w points to the
  // outermost. For XUDP under Vision the data passes through the XUDP framing, then the padding,
  // then the buffer.
  std::optional<encoding::LengthPacketWriter> lengthWriter;
  std::optional<VisionWriter> visionWriter;
  std::optional<xudp::PacketWriter> packetWriter;
  if (request.Command == RequestCommand::UDP) {
    w = &lengthWriter.emplace(buffered);
  } else if (vision) {
    w = &visionWriter.emplace(buffered, UnwrapRawConn(conn.get()), ts, ts.Outbound, h.account_.Testseed);
  }
  if (xudp) w = &packetWriter.emplace(*w, udpTarget, globalID);

  // The header waits in the buffer for the first payload, so that both leave in one write.
  bool ended = false;
  // Whichever finishes first cancels the other. Index 1 means that the flow was killed, so there
  // is no read result to look at.
  auto first = co_await (link.Reader->ReadMultiBufferTimeout(kFirstPayloadWait) || killed.Wait());
  if (first.index() == 1) co_return ErrCanceled();
  Result<buf::MultiBuffer>& mb = std::get<0>(first);
  if (mb) {
    timer->Update();
    if (auto r = co_await w->WriteMultiBuffer(std::move(*mb)); !r)
      co_return Error::New(kComponent, "failed to write A request payload").Base(r.error()).AtWarning();
  } else if (mb.error().Is(errc::io_timeout)) {
    // Nothing came within kFirstPayloadWait, as happens when the server speaks first, so the
    // header must not be held back any longer.
    if (vision) {
      log::LogInfo(ctx, kComponent, "Insert padding with empty content to camouflage VLESS header ", 0);
      buf::MultiBuffer empty;
      empty.push_back(buf::Buffer::New());
      if (auto r = co_await w->WriteMultiBuffer(std::move(empty)); !r)
        co_return Error::New(kComponent, "failed to write A request payload").Base(r.error()).AtWarning();
    }
  } else if (mb.error().Is(errc::eof)) {
    ended = true;  // nothing to carry; the header still goes out
  } else {
    co_return mb.error();
  }
  // Sends what has been collected and lets later writes go straight to the connection. Without it
  // the header could stay in the buffer when there is no payload.
  if (auto r = co_await buffered.SetBuffered(false); !r)
    co_return Error::New(kComponent, "failed to write A request payload").Base(r.error()).AtWarning();

  // Vision's direct copy only hides the inner handshake when the outer layer is TLS 1.3.
  if (vision && !secure->is_reality() && secure->version() != 0x0304) {
    co_return Error::New(kComponent, "failed to use ", h.account_.Flow, ", found outer tls version ", secure->version());
  }
  if (ended) co_return Ok();

  // Ties the remaining reads to killed, so that Kill can end a read that is waiting on an idle
  // link.
  signal::KillableReader input(*link.Reader, killed);
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(*timer)};
  if (auto r = co_await buf::Copy(input, *w, activity); !r)
    co_return Error::New(kComponent, "failed to transfer request payload").Base(r.error()).AtInfo();
  co_return Ok();
}

Task<Result<void>> Handler::Flow::Request() {
  auto r = co_await RequestSteps();
  // The other task does not notice a returned error by itself. Fail records it and closes the
  // connection, which brings the response task to its end.
  if (!r) {
    Fail(r.error());
    co_return r.error();
  }
  // A spliced response updates no activity; shortening the timer now would cut it mid-transfer.
  if (!splice.cancel) timer->SetTimeout(policy.Timeouts.DownlinkOnly);
  co_return Ok();
}

// Decodes the response header, then copies the payload to the link through readers that mirror the
// request's writers.
Task<Result<void>> Handler::Flow::ResponseSteps() {
  auto connReader = buf::NewReader(*conn);
  // Reading the header may already pull in payload bytes. They stay in this buffer, so the later
  // readers have to be stacked on head and not on the raw connection.
  buf::BufferedReader head(*connReader);
  if (auto r = co_await encoding::DecodeResponseHeader(head, request); !r)
    co_return Error::New(kComponent, "failed to decode response header").Base(r.error()).AtInfo();

  buf::Reader* r = &head;
  std::optional<encoding::LengthPacketReader> lengthReader;
  std::optional<VisionReader> visionReader;
  std::optional<xudp::PacketReader> packetReader;
  if (request.Command == RequestCommand::UDP) {
    r = &lengthReader.emplace(head);
  } else if (vision) {
    r = &visionReader.emplace(head, UnwrapRawConn(conn.get()), ts, ts.Outbound, ctx);
  }
  if (xudp) r = &packetReader.emplace(*r);

  Result<void> copied;
  // With XUDP each frame has to be decoded, so the data goes through the ordinary copy; only plain
  // Vision is handed to KyteRead with the splice control.
  if (vision && !xudp) {
    copied = co_await KyteRead(ctx, *visionReader, *link.Writer, *timer, splice);
  } else {
    const std::vector<buf::DataHandler> activity{buf::UpdateActivity(*timer)};
    copied = co_await buf::Copy(*r, *link.Writer, activity);
  }
  if (!copied) co_return Error::New(kComponent, "failed to transfer response payload").Base(copied.error()).AtInfo();
  co_return Ok();
}

Task<Result<void>> Handler::Flow::Response() {
  auto r = co_await ResponseSteps();
  if (!r) {
    Fail(r.error());
    co_return r.error();
  }
  downlinkDone = true;
  // From here on the idle limit is the one for a flow in which only the uplink is still running;
  // the request task may continue.
  timer->SetTimeout(policy.Timeouts.UplinkOnly);
  (void)link.Writer->Close();
  co_return Ok();
}

Result<std::shared_ptr<Handler>> Handler::New(const OutboundConfig& config, HandlerOptions options) {
  auto account = AsAccount(config.Vnext.User.Account);
  if (!account) return account.error();
  // An empty value and "none" both mean no encryption. Anything else is refused here, at
  // configuration time, and not on the first flow.
  if (!account->Encryption.empty() && account->Encryption != "none")
    return Error::New(kComponent, "VLESS encryption is not implemented yet").AtError();
  if (account->Reverse) return Error::New(kComponent, "VLESS reverse is not implemented yet").AtError();
  std::shared_ptr<Handler> h(new Handler());
  h->server_ = config.Vnext;
  h->account_ = std::move(*account);
  h->options_ = options;
  return h;
}

// Close may therefore run twice, once explicitly and once here; it only repeats the flags and the
// channel shutdown.
Handler::~Handler() { (void)Close(); }

Result<void> Handler::Close() {
  std::shared_ptr<PreConns> q;
  {
    // Copying the queue and setting closed_ under one lock leaves no gap: a concurrent TakePreConn
    // has either created the queue already, and it is closed below, or sees closed_ and creates
    // none.
    std::lock_guard lock(mu_);
    q = preconns_;
    closed_ = true;
  }
  if (q) {
    // Set before the channel is cancelled, so that a worker woken by it, or returning from a dial,
    // finds the flag already up.
    q->closed = true;
    q->channel.cancel();  // a worker waiting to hand over its connection gets it back and closes it
    q->channel.close();
  }
  return {};
}

Task<Result<stream::StreamPtr>> Handler::DialServer(const Context& ctx, core::outbound::Dialer& dialer) {
  const net::Destination dest = net::TCPDestination(server_.Address, server_.Port);
  // Up to five attempts, waiting 0, 200, 400, 600, 800 ms after the failures.
  std::vector<Error> errs;
  for (int n = 0; n < 5; ++n) {
    auto conn = co_await dialer.Dial(ctx, dest);
    if (conn) co_return std::move(*conn);
    // Repeats of the previous error are dropped, but only neighbours are compared: failures a, a,
    // b, a are reported as "[a b a]".
    if (errs.empty() || errs.back().String() != conn.error().String()) errs.push_back(conn.error());
    // Once the context has ended, further attempts could not serve this flow, so the loop stops
    // without the wait.
    if (ctx.Done()) break;
    co_await SleepFor(std::chrono::milliseconds(200 * n));
  }
  co_return KeepReachability(
      Error::New(kComponent, "failed to find an available destination")
          .Base(Error::New("common/retry", RetryErrorsText(errs)).Base(Error::New("common/retry", "all retry attempts failed")))
          .AtWarning(),
      errs.empty() ? Error() : errs.back());
}

Task<Result<stream::StreamPtr>> Handler::TakePreConn(const Context& ctx, core::outbound::Dialer& dialer) {
  (void)ctx;
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<PreConns> q;
  {
    std::lock_guard lock(mu_);
    // The queue is created by the first flow that needs it and runs on that flow's executor. After
    // Close none is created and the flow gets an error.
    if (!preconns_ && !closed_) preconns_ = std::make_shared<PreConns>(ex);
    q = preconns_;
  }
  if (!q) co_return Error::New(kComponent, "closed handler").AtWarning();
  // The first flow starts Testpre workers and later flows only receive from them. The reference
  // captures are fine because call_once runs the lambda before returning.
  std::call_once(initpre_, [&] {
    const net::Destination dest = net::TCPDestination(server_.Address, server_.Port);
    const auto policy = policy_ ? policy_->ForLevel(server_.User.Level) : app::policy::DefaultSession();
    // Built from an empty context and not from the flow's, since the workers serve later flows and
    // must not end with the first one.
    const Context base = session::ContextWithHandshakeTimeout(Context(), policy.Timeouts.Handshake);
    for (uint32_t i = 0; i < account_.Testpre; ++i)
      asio::co_spawn(ex, PreConnWorker(q, dialer, dest, base), asio::detached);
  });
  for (;;) {
    auto [ec, pc] = co_await q->channel.async_receive(kTuple);
    if (ec || !pc) co_return Error::New(kComponent, "closed handler").AtWarning();
    // A connection that waited too long is closed and the next one awaited; the loop ends with a
    // usable connection or a closed queue.
    if (std::chrono::steady_clock::now() > pc->expiry) {
      pc->conn->close();
      continue;
    }
    co_return std::move(pc->conn);
  }
}

Task<Result<void>> Handler::Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) {
  using namespace asio::experimental::awaitable_operators;
  auto obs = session::OutboundsFromContext(ctx);
  if (!obs || obs->empty()) co_return Error::New(kComponent, "target not specified").AtError();
  // The last entry of the list is the outbound this handler serves; its name, connection and
  // splice state are filled in along the way.
  std::shared_ptr<session::Outbound> ob = obs->back();
  const net::Destination target = ob->Target;
  // The marker domain may come in a target that is not valid, so it has to be recognised before
  // the validity check and exempted from it.
  const bool reverseMarker = target.address.IsDomain() && target.address.Domain() == kReverseMarkerDomain;
  if (!target.IsValid() && !reverseMarker) co_return Error::New(kComponent, "target not specified").AtError();
  ob->Name = "vless";

  Flow flow(*this, ctx, link);
  // Without a policy manager the default session limits apply.
  flow.policy = policy_ ? policy_->ForLevel(server_.User.Level) : app::policy::DefaultSession();

  // Cancellation of the flow (the parent context, unless only the timer may end it, or the
  // timer's expiry) ends both tasks on the flow's executor. It exists before the dial, so that a
  // cancelled flow also ends a dial or a security handshake still under way.
  const Executor ex = co_await asio::this_coro::executor;
  auto kill = [&flow] { flow.Kill(); };
  // Declared after flow and so destroyed before it, which matters because kill refers to flow,
  // including on the early returns below.
  signal::FlowCancel cancel(ctx, ex, kill, flow.policy.Timeouts.ConnectionIdle);
  flow.timer = cancel.timer();

  // The connection to the server; its security handshake is bounded by the level's "handshake"
  // timeout.
  const Context dial_ctx = cancel.DialContext(flow.policy.Timeouts.Handshake);
  Result<stream::StreamPtr> conn;
  if (account_.Testpre > 0) {
    conn = co_await TakePreConn(dial_ctx, dialer);
  } else {
    conn = co_await DialServer(dial_ctx, dialer);
  }
  if (!conn) co_return conn.error();
  flow.conn = std::move(*conn);
  ob->Conn = flow.conn.get();
  // Runs on every exit from here on, early errors included. The outbound holds only a raw pointer
  // to the connection, which has to be cleared before flow, the owner, is destroyed.
  struct Cleanup {
    Flow& f;
    session::Outbound& ob;
    ~Cleanup() {
      f.conn->close();
      ob.Conn = nullptr;
    }
  } cleanup{flow, *ob};

  log::LogInfo(ctx, kComponent, "tunneling request to ", target.String(), " via ",
               net::TCPDestination(server_.Address, server_.Port).NetAddr());

  // The command.
  encoding::RequestHeader& request = flow.request;
  request.Version = 0;
  request.User = account_.ID;
  request.Address = target.address;
  request.Port = target.port;
  request.Command = target.network == net::Network::UDP ? RequestCommand::UDP : RequestCommand::TCP;
  // The Mux marker overrides the command derived from the network, whether that was TCP or UDP.
  if (target.address.IsDomain() && target.address.Domain() == kMuxMarkerDomain) request.Command = RequestCommand::Mux;
  if (reverseMarker) {
    if (target.IsValid()) co_return Error::New(kComponent, "nice try baby").AtError();
    co_return Error::New(kComponent, "VLESS reverse is not implemented yet").AtError();
  }
  flow.addons = encoding::RequestAddons(account_.Flow);

  // The flow.
  flow.vision = IsVision(account_.Flow);
  if (flow.vision) {
    ob->CanSpliceCopy = session::SpliceState::NotYet;
    if (request.Command == RequestCommand::UDP) {
      // Only kFlowVision refuses UDP to port 443. With kFlowVisionUdp443 the same request goes on
      // and becomes XUDP below.
      if (account_.Flow == kFlowVision && request.Port == 443)
        co_return Error::New(kComponent, "KYTE rejected UDP/443 traffic").AtInfo();
    } else {
      flow.secure = FindSecureLayer(flow.conn.get());
      if (!flow.secure) co_return Error::New(kComponent, "KYTE only supports TLS and REALITY directly for now.").AtWarning();
    }
  } else {
    ob->CanSpliceCopy = session::SpliceState::Never;
  }

  flow.ts.UserUUID = account_.ID;

  // UDP as XUDP: always under Vision (its padding needs one stream), otherwise for full-cone
  // sessions except DNS and QUIC.
  if (request.Command == RequestCommand::UDP &&
      (flow.vision || (options_.cone && request.Port != 53 && request.Port != 443))) {
    // With cone set and no Vision, a target on port 5000 comes here, while port 53 keeps the UDP
    // command and length framing.
    flow.xudp = true;
    // Has to be saved before the request's address and port are overwritten with the Mux marker;
    // the XUDP writer names this target in its first frame.
    flow.udpTarget = target;
    auto inbound = session::InboundFromContext(ctx);
    flow.globalID = xudp::GlobalIDFor(options_.cone, inbound.get());
    request.Command = RequestCommand::Mux;
    request.Address = net::Address::Domain(std::string(kMuxMarkerDomain));
    request.Port = kMuxMarkerPort;
  }
  // Serves UDP that has just become Mux, because the check above skipped it. A request that was
  // Mux from the start already has its secure layer.
  if (flow.vision && request.Command == RequestCommand::Mux && !flow.secure) {
    flow.secure = FindSecureLayer(flow.conn.get());
    if (!flow.secure) co_return Error::New(kComponent, "KYTE only supports TLS and REALITY directly for now.").AtWarning();
  }

  // The && operator waits for both tasks and cancels the other only on an exception. These tasks
  // return their errors as values, so each one has to call Fail itself to stop its partner.
  co_await (flow.Request() && flow.Response());

  flow.timer.reset();
  cancel.Stop();
  // Looks at the recorded error and not at the two results, so the cause is reported and not what
  // followed from it.
  if (flow.firstError) co_return Error::New(kComponent, "connection ends").Base(flow.firstError).AtInfo();
  co_return Ok();
}

Result<void> RegisterOutbound() {
  return core::RegisterConfig<OutboundConfig>([](const Context& ctx, const OutboundConfig& c) -> Result<core::ObjectPtr> {
    HandlerOptions options;
    // If the context holds no cone setting, the default of HandlerOptions stays in force.
    if (auto cone = ctx.Value<core::Cone>()) options.cone = cone->value;
    auto h = Handler::New(c, options);
    if (!h) return h.error();
    std::shared_ptr<Handler> handler = *h;
    // The callback shares ownership of the handler, so the handler is still there when the policy
    // manager is delivered.
    KH_TRY(core::RequireFeatures(ctx, [handler](std::shared_ptr<core::policy::Manager> pm) {
      handler->SetPolicyManager(std::move(pm));
    }));
    return core::ObjectPtr(std::static_pointer_cast<core::outbound::Proxy>(handler));
  });
}

}  // namespace kh::vless::outbound
