/*
 * Ends a flow inside the core instead of dialing out, optionally sending a fixed HTTP 403 first.
 * The JSON settings are decoded by a record into a Config, from which the registered factory makes
 * a Handler that picks its response once, at construction. For each flow Process writes that
 * response, pauses if anything was sent, absorbs further UDP traffic until the flow goes idle, and
 * finally interrupts both ends of the link.
 */
#include "core/proxy/blackhole/blackhole.h"

#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "core/common/session/session.h"
#include "core/common/signal/notifier.h"
#include "core/common/signal/timer.h"
#include "core/core/registry.h"
#include "core/infra/conf/registry.h"

namespace kh::blackhole {

namespace asio = boost::asio;

// The text is 97 bytes long, which is the count WriteTo reports when the buffer takes all of it.
std::string_view HTTPResponseText() {
  return "HTTP/1.1 403 Forbidden\n"
         "Connection: close\n"
         "Cache-Control: max-age=3600, public\n"
         "Content-Length: 0\n"
         "\n\n";
}

namespace {

// Reports 0 bytes, which makes Process skip its pause.
class NoneResponse final : public Response {
 public:
  Task<Result<int32_t>> WriteTo(buf::Writer&) const override { co_return 0; }
};

class HTTPResponse final : public Response {
 public:
  Task<Result<int32_t>> WriteTo(buf::Writer& w) const override {
    buf::MultiBuffer mb;
    buf::Buffer b = buf::Buffer::New();
    (void)b.WriteString(HTTPResponseText());
    // The length is taken before the buffer is moved away.
    const int32_t n = b.Len();
    mb.push_back(std::move(b));
    if (auto r = co_await w.WriteMultiBuffer(std::move(mb)); !r) co_return r.error();
    co_return n;
  }
};

// A uniform whole number from 0 to n inclusive.
uint32_t RandUpTo(uint32_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  // With n = 60 the remainder of a division by 61 lies in 0 to 60. n must stay below the uint32_t
  // maximum, where n + 1 would wrap to zero.
  return r % (n + 1);
}

// For responses whose type is their only setting: Decode ignores the content and Build gives a
// default T.
template <typename T>
class EmptyRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder&, const conf::json::value&) override { return {}; }
  Result<core::TypedMessage> Build() const override { return core::TypedMessage(std::make_shared<const T>()); }
};

class BlackholeRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override {
    auto obj = conf::Object::Of(d, v, "conf.BlackholeConfig");
    if (!obj) return obj.error();
    // Without "response" the message stays empty, and the Handler falls back to NoneResponse.
    if (const conf::json::value* r = obj->Find("response")) {
      auto rec = conf::LoadTyped(conf::BlockResponseConfigs(), d, *r);
      if (!rec) return Error::New(kComponent, "Config: Failed to parse Blackhole response config.").Base(rec.error());
      auto built = (*rec)->Build();
      if (!built) return Error::New(kComponent, "Config: Failed to parse Blackhole response config.").Base(built.error());
      response_ = std::move(*built);
    }
    return {};
  }
  Result<core::TypedMessage> Build() const override {
    auto c = std::make_shared<Config>();
    c->Response = response_;
    return core::TypedMessage(std::move(c));
  }

 private:
  core::TypedMessage response_;
};

}  // namespace

// The choice rests on the type name of the message; an absent response or any other type gives the
// silent one.
Handler::Handler(const Config& c) {
  if (c.Response && c.Response->TypeName() == HTTPResponseConfig::kTypeName)
    response_ = std::make_unique<HTTPResponse>();
  else
    response_ = std::make_unique<NoneResponse>();
}

Task<Result<void>> Handler::Process(Context ctx, pipe::Link& link, core::outbound::Dialer&) {
  using namespace asio::experimental::awaitable_operators;
  // Without outbound session data the network stays Unknown, and the UDP phase below is skipped.
  auto obs = session::OutboundsFromContext(ctx);
  net::Network network = net::Network::Unknown;
  if (obs && !obs->empty()) {
    obs->back()->Name = "blackhole";
    network = obs->back()->Target.network;
  }
  // The flow is served here, with nothing to dial: the inbound may answer its client now.
  session::SubmitOutboundDialedToOriginator(ctx);

  auto written = co_await response_->WriteTo(*link.Writer);
  // The pause lies between the answer and the interrupts at the end; a failed or empty write skips
  // it. as_tuple returns a timer error as a value instead of throwing it.
  if (written && *written > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  if (network == net::Network::UDP) {
    // Absorb the flow until it has been idle for 30 to 90 seconds (or the flow is cancelled).
    auto [child, cancel] = ctx.WithCancel();
    // Both endings meet here: the idle timer calls `cancel`, the flow's own cancellation reaches
    // `child`, and either one signals `done`. The callback shares ownership, so the notifier lives
    // as long as it does.
    auto done = std::make_shared<signal::Notifier>();
    auto reg = child.OnCancel([done] { done->Signal(); });
    auto timer = signal::ActivityTimer::CancelAfterInactivity(co_await asio::this_coro::executor, cancel,
                                                              std::chrono::seconds(30 + RandUpTo(60)));
    auto discard = [&]() -> Task<void> {
      for (;;) {
        auto mb = co_await link.Reader->ReadMultiBuffer();
        if (!mb) co_return;
        // Each packet read is dropped and restarts the idle period.
        timer->Update();
      }
    };
    auto wait = [&]() -> Task<void> { (void)co_await done->Wait(); };
    // Whichever side finishes first cancels the other. Index 0 means the reader ended first, and
    // then the flow is still held until the idle timer or a cancellation signals `done`.
    auto first = co_await (discard() || wait());
    if (first.index() == 0) co_await wait();
    timer.reset();
  }

  link.Reader->Interrupt();
  link.Writer->Interrupt();
  co_return Ok();
}

// The JSON name and the factory meet in Config: "blackhole" selects BlackholeRecord, whose Build
// gives a Config, and the function registered for that type turns it into a Handler.
Result<void> RegisterBlackhole() {
  KH_TRY(conf::BlockResponseConfigs().Register("none", [] { return std::make_unique<EmptyRecord<NoneResponseConfig>>(); }));
  KH_TRY(conf::BlockResponseConfigs().Register("http", [] { return std::make_unique<EmptyRecord<HTTPResponseConfig>>(); }));
  KH_TRY(conf::OutboundConfigs().Register("blackhole", [] { return std::make_unique<BlackholeRecord>(); }));
  return core::RegisterConfig<Config>([](const Context&, const Config& c) -> Result<core::ObjectPtr> {
    return core::ObjectPtr(std::make_shared<Handler>(c));
  });
}

}  // namespace kh::blackhole
