#include "core/proxy/tun/handler.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/common/log/log.h"
#include "core/common/signal/timer.h"
#include "core/core/features/policy.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/proxy/forward/flow.h"
#include "core/proxy/tun/device.h"

namespace kh::tun {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kDefaultIdle{300};

// What a flow's cancellation must reach from any thread: the host side and the link.
struct FlowState {
  Flow flow;
  pipe::Link link;
};

Task<void> Serve(std::shared_ptr<Handler> h, Flow f) {
  if (!h) {
    if (f.close) f.close();
    co_return;
  }
  co_await h->HandleConnection(std::move(f));
}

}  // namespace

Handler::Handler(Config config, Context ctx, Executor ex, std::shared_ptr<core::routing::Dispatcher> dispatcher,
                 std::chrono::nanoseconds idle)
    : config_(std::move(config)), ex_(std::move(ex)), dispatcher_(std::move(dispatcher)), idle_(idle) {
  if (auto in = session::InboundFromContext(ctx)) tag_ = in->Tag;
  if (auto content = session::ContentFromContext(ctx)) sniffing_ = content->SniffingRequest;
  ctx_ = core::FromContext(ctx) ? core::ToBackgroundDetachedContext(ctx) : ctx.WithoutCancel();
  std::tie(flows_, endFlows_) = ctx_.WithCancel();
}

Handler::~Handler() { (void)Close(); }

void Handler::Init(std::shared_ptr<core::routing::Dispatcher> dispatcher, std::chrono::nanoseconds idle) {
  dispatcher_ = std::move(dispatcher);
  idle_ = idle;
}

const std::string& Handler::DeviceName() const { return name_; }

Result<void> Handler::Start() {
  auto tun = LinuxTun::New(config_, ex_);
  if (!tun) return tun.error();
  tun_ = std::move(*tun);
  name_ = tun_->Name();
  if (config_.AutoOutboundsInterface) {
    std::string fixed = *config_.AutoOutboundsInterface == "auto" ? "" : *config_.AutoOutboundsInterface;
    auto updater = std::make_shared<InterfaceUpdater>(tun_->Index(), fixed);
    InterfaceUpdater::SetCurrent(updater);
    updater->Update();
    if (auto r = RegisterInterfaceBinding(); !r) {
      (void)tun_->Close();
      tun_.reset();
      return r.error();
    }
  }
  log::LogError(Severity::Info, Error::New(kComponent, name_, " created"));
  {
    std::lock_guard lock(flowsMu_);
    if (flows_.Done()) std::tie(flows_, endFlows_) = ctx_.WithCancel();  // started again after Close
  }
  StackOptions opt;
  opt.fd = tun_->Fd();
  opt.deviceName = name_;
  opt.mtu = config_.MTU;
  opt.vnetHdrLen = tun_->VnetHdrLen();
  auto weak = weak_from_this();
  FlowHandler serve = [weak](Flow f) { return Serve(weak.lock(), std::move(f)); };
  stack_ = std::make_unique<Stack>(ex_, opt, std::move(serve));
  auto fail = [this](Error e) {
    (void)stack_->Close();
    stack_.reset();
    (void)tun_->Close();
    tun_.reset();
    return e;
  };
  if (auto r = stack_->Start(); !r) return fail(r.error());
  if (auto r = tun_->Start(); !r) return fail(r.error());
  log::LogError(Severity::Info, Error::New(kComponent, name_, " up"));
  return {};
}

Result<void> Handler::Close() {
  // Every live flow ends: each one holds the handler, so a flow left running would keep the
  // handler, its dispatcher and its sockets alive after the inbound is gone.
  Context::CancelFunc endFlows;
  {
    std::lock_guard lock(flowsMu_);
    endFlows = endFlows_;
  }
  if (endFlows) endFlows();
  std::vector<Error> errs;
  if (stack_) {
    if (auto r = stack_->Close(); !r) errs.push_back(r.error());
    stack_.reset();
  }
  if (tun_) {
    if (auto r = tun_->Close(); !r) errs.push_back(r.error());
    tun_.reset();
  }
  if (Error e = Combine(std::move(errs)); e) return e;
  return {};
}

Task<void> Handler::HandleConnection(Flow f) {
  Context flows;
  {
    std::lock_guard lock(flowsMu_);
    flows = flows_;
  }
  auto [flowCtx, cancelFlow] = flows.WithCancel();
  // A copy, not the binding: the lambdas below capture it, which clang 14 cannot do with bindings.
  auto cancel = cancelFlow;
  Context ctx = session::ContextWithID(flowCtx, session::NewID());
  if (!f.source.IsValid()) {
    log::LogInfo(ctx, kComponent, "dropped quickly closed connection");
    if (f.close) f.close();
    co_return;
  }
  auto in = std::make_shared<session::Inbound>();
  in->Source = f.source;
  in->Local = f.local;
  in->Gateway = f.local;
  in->Tag = tag_;
  in->Name = "tun";
  in->Conn = f.conn;
  // The accepted socket is a plain TCP socket of the host's own stack: an outbound that ends in
  // one too may move the response between the two inside the kernel. It then keeps this flow's
  // activity timer from ending the flow while no byte passes through user space.
  Executor ex = f.executor;
  auto timer = signal::ActivityTimer::CancelAfterInactivity(ex, cancel, idle_.count() > 0 ? idle_ : kDefaultIdle);
  if (f.conn) {
    forward::AllowSplice(*in);
    in->Timer = timer;
  }
  ctx = session::ContextWithNewFlow(ctx, in, sniffing_);
  auto access = std::make_shared<log::AccessMessage>();
  access->From = f.source;
  access->To = f.destination;
  access->Status = std::string(log::AccessMessage::kAccepted);
  ctx = ctx.With(access);
  log::LogInfo(ctx, kComponent, "processing from ", f.source.String(), " to ", f.destination.String());

  if (!dispatcher_) {
    log::LogWithContext(ctx, Severity::Error,
                        Error::New(kComponent, "connection closed").Base(Error::New(kComponent, "no dispatcher")));
    timer->SetTimeout(std::chrono::nanoseconds(0));
    cancel();
    if (f.close) f.close();
    co_return;
  }
  auto link = dispatcher_->Dispatch(ctx, f.destination);
  if (!link) {
    log::LogWithContext(ctx, Severity::Error, Error::New(kComponent, "connection closed").Base(link.error()));
    timer->SetTimeout(std::chrono::nanoseconds(0));
    cancel();
    if (f.close) f.close();
    co_return;
  }
  auto st = std::make_shared<FlowState>(FlowState{std::move(f), std::move(*link)});
  // Cancellation (idle timer, core shutdown) ends both directions on the flow's own executor.
  auto reg = ctx.OnCancel([st, ex] {
    asio::post(ex, [st] {
      if (st->flow.close) st->flow.close();
      st->link.Reader->Interrupt();
      st->link.Writer->Interrupt();
    });
  });
  std::vector<buf::DataHandler> handlers{buf::UpdateActivity(*timer)};
  bool datagram = st->flow.conn == nullptr;
  auto report = [ctx](const Result<void>& r) {
    if (!r && !IsNormalEnd(r.error()))
      log::LogWithContext(ctx, Severity::Error, Error::New(kComponent, "connection closed").Base(r.error()));
  };
  auto uplink = [&]() -> Task<void> {
    auto r = co_await buf::Copy(*st->flow.reader, *st->link.Writer, handlers);
    (void)st->link.Writer->Close();
    report(r);
    if (!r) cancel();
  };
  auto downlink = [&]() -> Task<void> {
    auto r = co_await buf::Copy(*st->link.Reader, *st->flow.writer, handlers);
    report(r);
    if (!r || datagram) {
      cancel();  // a datagram session is over once its outbound side is
    } else if (st->flow.conn) {
      // The response is over: an outbound that spliced it lifted the flow's idle limit for the
      // time no byte passed through here; from now on the limit is the flow's own again.
      timer->SetTimeout(idle_.count() > 0 ? idle_ : kDefaultIdle);
      (void)co_await st->flow.conn->shutdown_write();
    }
  };
  co_await (uplink() && downlink());
  cancel();
  timer->SetTimeout(std::chrono::nanoseconds(0));
  if (st->flow.close) st->flow.close();
}

Result<void> RegisterTun() {
  KH_TRY(RegisterTunRecord());
  return core::RegisterConfig<Config>([](const Context& ctx, const Config& c) -> Result<core::ObjectPtr> {
    auto instance = core::FromContext(ctx);
    if (!instance) return Error::New(kComponent, "no instance in context").AtError();
    auto h = std::make_shared<Handler>(c, ctx, instance->IoContext().get_executor(), nullptr, kDefaultIdle);
    uint32_t level = c.UserLevel;
    KH_TRY(core::RequireFeatures(ctx, [h, level](std::shared_ptr<core::routing::Dispatcher> d,
                                                 std::shared_ptr<core::policy::Manager> pm) {
      h->Init(std::move(d), pm->ForLevel(level).Timeouts.ConnectionIdle);
    }));
    return core::ObjectPtr(h);
  });
}

}  // namespace kh::tun
