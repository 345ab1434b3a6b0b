// Chaining through another outbound handler ("dialerProxy"): the dial becomes a connection over
// two pipes to the handler's dispatch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cctype>
#include <map>
#include <mutex>

#include "core/common/session/session.h"
#include "core/common/testing/run.h"
#include "core/core/features/outbound.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/stream_settings.h"
#include "core/transport/internet/tcp/config.h"

namespace kh::transport::internet {
namespace {

namespace asio = boost::asio;

// An outbound handler that answers every chunk upper-cased (or, for UDP, echoes each datagram
// twice) and records what it saw.
class EchoHandler final : public core::outbound::Handler {
 public:
  std::vector<std::string> hops;  // "tag target" of the outbound stack it was given
  // Set by the last statement of Dispatch, so true means the loop was left and the coroutine ran
  // to its end; it stays false while a read is still pending.
  bool ended = false;
  // Overwritten for each chunk, so it holds the context's state at the latest one. In
  // StreamThroughHandler that is "again", which is read after the caller cancelled.
  bool cancelled_with_caller = false;
  bool cancelled_at_end = false;  // the dispatch's context, once its link has ended

  std::string Tag() const override { return "chain"; }
  // Loops until the link's reader or writer fails, answering each chunk before reading the next.
  // The hops are copied before the first read, so they are recorded even if no data arrives.
  Task<void> Dispatch(Context ctx, pipe::Link link) override {
    if (auto obs = session::OutboundsFromContext(ctx))
      for (const auto& ob : *obs) hops.push_back(ob->Tag + " " + ob->Target.String());
    for (;;) {
      auto mb = co_await link.Reader->ReadMultiBuffer();
      // A failed read is how the dispatch learns that the dialed connection was closed. Without
      // this exit, ended would stay false.
      if (!mb) break;
      cancelled_with_caller = ctx.Done();
      std::string text = buf::ToString(*mb);
      buf::MultiBuffer out;
      // The prefix picks the reply form: only text starting with "dgram" takes the datagram path,
      // so the stream tests must send something else, such as "hello".
      if (link.Writer && text.rfind("dgram", 0) == 0) {
        for (int i = 0; i < 2; ++i) {
          // Each reply gets a buffer of its own, so "dgram" yields "dgram#0" and "dgram#1" as
          // separate elements of one write. Joining them in one buffer would lose the boundary the
          // datagram test checks.
          auto b = buf::Buffer::New();
          (void)b.WriteString(text + "#" + std::to_string(i));
          out.push_back(std::move(b));
        }
      } else {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char can hold. The length does not change, and Exchange
        // depends on that.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        buf::MergeBytes(out, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      }
      if (!co_await link.Writer->WriteMultiBuffer(std::move(out))) break;
    }
    (void)link.Writer->Close();
    cancelled_at_end = ctx.Done();
    ended = true;
  }
  // The chained connection is expected to arrive through Dispatch. A dial made here would surface
  // this error instead of an echoed reply.
  Task<Result<stream::StreamPtr>> Dial(Context, net::Destination) override { co_return Error::New("test", "unused"); }
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  core::TypedMessage SenderSettings() const override { return nullptr; }
  core::TypedMessage ProxySettings() const override { return nullptr; }
};

class FakeManager final : public core::outbound::Manager {
 public:
  // The transparent comparator lets find take the string_view tag without building a temporary
  // string.
  std::map<std::string, core::outbound::HandlerPtr, std::less<>> handlers;
  Result<void> AddHandler(const Context&, core::outbound::HandlerPtr h) override {
    handlers[h->Tag()] = h;
    return {};
  }
  // An unknown tag gives null, and GetDefaultHandler gives null too, so a wrong dialerProxy cannot
  // silently end up at another handler.
  core::outbound::HandlerPtr GetHandler(std::string_view tag) override {
    auto it = handlers.find(tag);
    return it == handlers.end() ? nullptr : it->second;
  }
  core::outbound::HandlerPtr GetDefaultHandler() override { return nullptr; }
  std::vector<core::outbound::HandlerPtr> ListHandlers(const Context&) override { return {}; }
  Result<void> RemoveHandler(const Context&, std::string_view) override { return {}; }
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
};

// Installs the fake manager for dials on loops that no instance owns, which is how these tests
// run. The setting outlives a single test, so TearDown clears it to keep the handler from leaking
// into later ones.
class DialerProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<EchoHandler>();
    manager_ = std::make_shared<FakeManager>();
    manager_->handlers["chain"] = handler_;
    SetTransportFeatures(nullptr, manager_);
  }
  void TearDown() override { SetTransportFeatures(nullptr, nullptr); }

  std::shared_ptr<EchoHandler> handler_;
  std::shared_ptr<FakeManager> manager_;
};

// Reads exactly as many bytes as it sent, so it suits only replies of equal length. Errors come
// back as text, which makes a failed comparison show the cause. The text is taken by value so that
// it lives in the coroutine frame while the write is suspended.
Task<std::string> Exchange(stream::Stream& s, std::string send) {
  auto w = co_await s.write(asio::buffer(send));
  if (!w) co_return w.error().String();
  std::string got(send.size(), '\0');
  auto r = co_await stream::ReadFull(s, asio::buffer(got));
  co_return r ? got : r.error().String();
}

TEST_F(DialerProxyTest, StreamThroughHandler) {
  SocketConfig sockopt;
  sockopt.DialerProxy = "chain";
  // The flow already went through one outbound; the chained hop is pushed on a copy.
  auto first = std::make_shared<session::Outbound>();
  first->Tag = "main";
  first->Target = net::TCPDestination(net::ParseAddress("final.example"), 80);
  auto stack = std::make_shared<session::Outbounds>(session::Outbounds{first});
  // The cancel function belongs to a context derived from the one carrying the stack, so the dial
  // sees both the earlier hop and the later cancellation.
  auto [ctx, cancel] = session::ContextWithOutbounds(Context(), stack).WithCancel();
  auto dest = net::TCPDestination(net::ParseAddress("proxy.example"), 443);

  asio::io_context io;
  std::string reply, after_cancel;
  bool eof_after_close = false;
  testing::RunTask(io, [&]() -> Task<void> {
    auto conn = co_await DialSystem(ctx, dest, &sockopt);
    if (!conn) {
      reply = conn.error().String();
      co_return;
    }
    reply = co_await Exchange(**conn, "hello");
    // The chained dispatch does not end with the caller's context.
    cancel();
    // Had the cancellation reached the chained dispatch, this would hold an error text rather than
    // "AGAIN".
    after_cancel = co_await Exchange(**conn, "again");
    (*conn)->close();
    char c;
    auto r = co_await (*conn)->read_some(asio::buffer(&c, 1));
    eof_after_close = !r.ok();
  }());
  EXPECT_EQ(reply, "HELLO");
  EXPECT_EQ(after_cancel, "AGAIN");
  EXPECT_FALSE(handler_->cancelled_with_caller);
  EXPECT_TRUE(eof_after_close);
  EXPECT_TRUE(handler_->ended);  // closing the connection ended the handler's dispatch
  EXPECT_TRUE(handler_->cancelled_at_end);  // and cancelled its context, so its own dials end too
  // The order matters: the caller's hop comes first and keeps its own target, and the chained hop
  // follows with the address being dialed, not final.example.
  EXPECT_EQ(handler_->hops, (std::vector<std::string>{"main tcp:final.example:80", "chain tcp:proxy.example:443"}));
  EXPECT_EQ(stack->size(), 1u);  // the caller's stack is unchanged
}

TEST_F(DialerProxyTest, DatagramsKeepTheirBoundaries) {
  SocketConfig sockopt;
  sockopt.DialerProxy = "chain";
  auto dest = net::UDPDestination(net::ParseAddress("192.0.2.53"), 53);
  std::vector<std::string> got;
  bool datagram = false;
  testing::RunTask([&]() -> Task<void> {
    auto conn = co_await DialSystem(Context(), dest, &sockopt);
    // On a failed dial datagram stays false and got stays empty, so both expectations below report
    // it.
    if (!conn) co_return;
    datagram = (*conn)->is_datagram();
    (void)co_await (*conn)->write(asio::buffer(std::string("dgram")));
    for (int i = 0; i < 2; ++i) {
      char b[64];
      // One read must return one datagram. The 64-byte buffer has room for both 7-byte replies, so
      // a transport that merged them would return "dgram#0dgram#1" at once and fail the
      // comparison.
      auto n = co_await (*conn)->read_some(asio::buffer(b));
      if (n) got.emplace_back(b, *n);
    }
    (*conn)->close();
  }());
  EXPECT_TRUE(datagram);
  EXPECT_EQ(got, (std::vector<std::string>{"dgram#0", "dgram#1"}));
}

TEST_F(DialerProxyTest, MissingHandlerOrManager) {
  SocketConfig sockopt;
  sockopt.DialerProxy = "nowhere";
  auto dest = net::TCPDestination(net::ParseAddress("proxy.example"), 443);
  auto r = testing::RunTask(DialSystem(Context(), dest, &sockopt));
  EXPECT_EQ(r.error().String(), "transport/internet: there is no outbound handler for dialerProxy");
  // Removes the manager the fixture installed, so the same settings now fail one step earlier, at
  // the manager rather than at the tag lookup.
  SetTransportFeatures(nullptr, nullptr);
  r = testing::RunTask(DialSystem(Context(), dest, &sockopt));
  EXPECT_EQ(r.error().String(), "transport/internet: there is no outbound manager for dialerProxy");
}

// A document's stream settings with a dialer proxy, dialed through the raw TCP transport.
TEST_F(DialerProxyTest, DocumentSettingsThroughDial) {
  // Registration is process-wide, so it is done once even when the test is repeated in the same
  // process.
  static std::once_flag once;
  std::call_once(once, [] {
    (void)RegisterStreamSettingsConfig();
    (void)tcp::RegisterTcpTransport();
  });
  auto rec = conf::NewStreamSettings();
  ASSERT_TRUE(rec.ok());
  conf::Decoder d;
  auto doc = boost::json::parse(R"({"network": "raw", "sockopt": {"dialerProxy": "chain"}})");
  ASSERT_TRUE((*rec)->Decode(d, doc).ok());
  auto built = (*rec)->Build();
  ASSERT_TRUE(built.ok()) << built.error().String();
  auto settings = ToMemoryStreamConfig(*built);
  ASSERT_TRUE(settings.ok());
  std::string reply = testing::RunTask([&]() -> Task<std::string> {
    // Goes through the transport's Dial instead of DialSystem, so the sockopt must survive
    // decoding, building and conversion. The upper-cased reply shows that the bytes reached
    // EchoHandler.
    auto conn = co_await Dial(Context(), net::TCPDestination(net::ParseAddress("proxy.example"), 443), *settings);
    if (!conn) co_return conn.error().String();
    auto out = co_await Exchange(**conn, "via document");
    (*conn)->close();
    co_return out;
  }());
  EXPECT_EQ(reply, "VIA DOCUMENT");
}

}  // namespace
}  // namespace kh::transport::internet
