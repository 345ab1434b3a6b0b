#include "core/proxy/vless/outbound/vision_io.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <deque>

#include "core/common/pipe/pipe.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"
#include "core/core/stats/counting.h"
#include "core/proxy/vless/testing.h"

namespace kh::vless::outbound {
namespace {

namespace asio = boost::asio;
using vless::testing::ChunkReader;
using vless::testing::RecordWriter;

buf::MultiBuffer ToMB(std::string_view s) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return mb;
}

// A connection that plays `reads` and keeps what is written.
class FakeStream final : public stream::Stream {
 public:
  explicit FakeStream(asio::io_context& io) : io_(io) {}
  std::deque<std::string> reads;
  std::string written;
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    if (reads.empty()) co_return Error(errc::eof);
    std::string s = std::move(reads.front());
    reads.pop_front();
    std::memcpy(buffers[0].data(), s.data(), s.size());
    co_return s.size();
  }
  Task<Result<void>> write(stream::ConstBuffers buffers) override {
    for (const auto& b : buffers) written.append(static_cast<const char*>(b.data()), b.size());
    co_return Ok();
  }
  void close() override {}
  Executor get_executor() override { return io_.get_executor(); }

 private:
  asio::io_context& io_;
};

// A security layer holding decrypted and undecrypted bytes over a FakeStream.
class FakeSecure final : public tls::SecureStream {
 public:
  explicit FakeSecure(asio::io_context& io) : raw(io) {}
  FakeStream raw;
  std::string plaintext, rawInput;
  std::string protocol;
  Task<Result<void>> Handshake() override { co_return Ok(); }
  uint16_t version() const override { return 0x0304; }
  const std::string& negotiated_protocol() const override { return protocol; }
  buf::MultiBuffer take_plaintext() override { return ToMB(std::exchange(plaintext, "")); }
  buf::MultiBuffer take_raw_input() override { return ToMB(std::exchange(rawInput, "")); }
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers) override { co_return Error(errc::eof); }
  Task<Result<void>> write(stream::ConstBuffers) override { co_return Error::New("test", "secured write"); }
  void close() override {}
  Executor get_executor() override { return raw.get_executor(); }
  Stream* lower() override { return &raw; }
};

// A layer that frames what passes through it (as WebSocket would): the flow cannot step around it.
class FramingStream final : public stream::Stream {
 public:
  explicit FramingStream(stream::StreamPtr inner) : inner_(std::move(inner)) {}
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers b) override { return inner_->read_some(b); }
  Task<Result<void>> write(stream::ConstBuffers b) override { return inner_->write(b); }
  void close() override { inner_->close(); }
  Executor get_executor() override { return inner_->get_executor(); }
  Stream* lower() override { return inner_.get(); }

 private:
  stream::StreamPtr inner_;
};

// The flow peels the outbound's counting wrapper, then a security layer directly beneath it, and
// keeps the wrapper's counters; a layer between them hides the security layer.
TEST(UnwrapRawConn, PeelsCountingThenSecurityLayer) {
  asio::io_context io;
  auto up = std::make_shared<core::stats::AtomicCounter>();
  auto down = std::make_shared<core::stats::AtomicCounter>();
  auto secured = [&] { return std::make_unique<FakeSecure>(io); };
  auto counted = [&](stream::StreamPtr s) {
    return std::make_unique<core::stats::CountingStream>(std::move(s), up, down);
  };
  struct Case {
    const char* name;
    stream::StreamPtr conn;
    bool secure, counters;
  };
  Case cases[] = {
      {"plain", std::make_unique<FakeStream>(io), false, false},
      {"counted-plain", counted(std::make_unique<FakeStream>(io)), false, true},
      {"secure", secured(), true, false},
      {"counted-secure", counted(secured()), true, true},
      {"counted-framing-secure", counted(std::make_unique<FramingStream>(secured())), false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream::Stream* beneathCounter = c.counters ? c.conn->lower() : c.conn.get();
    RawConn r = UnwrapRawConn(c.conn.get());
    EXPECT_EQ(FindSecureLayer(c.conn.get()), r.secure);
    if (c.secure) {
      ASSERT_NE(r.secure, nullptr);
      EXPECT_EQ(r.secure, beneathCounter);
      EXPECT_EQ(r.conn, &static_cast<FakeSecure*>(r.secure)->raw);
    } else {
      EXPECT_EQ(r.secure, nullptr);
      EXPECT_EQ(r.conn, beneathCounter);
    }
    EXPECT_EQ(r.write_counter, c.counters ? up.get() : nullptr);
    EXPECT_EQ(r.read_counter, c.counters ? down.get() : nullptr);
  }
}

std::string Block(const vision::TrafficState& ts, uint8_t command, std::string_view content) {
  buf::Buffer c = buf::Buffer::New();
  (void)c.WriteString(content);
  buf::Buffer b = vision::PaddingBlock(&c, command, &ts.UserUUID, 10);
  return std::string(reinterpret_cast<const char*>(b.Bytes().data()), b.Bytes().size());
}

// After the block with command 2 the reader hands out, in order: the block's content, the
// plaintext the security layer holds, its raw input, then what the plain connection brings. The
// outbound may be spliced from then on only when the inbound has a connection.
TEST(VisionReader, SwitchKeepsEveryByteInOrder) {
  for (bool inboundConn : {false, true}) {
    SCOPED_TRACE(inboundConn);
    asio::io_context io;
    FakeSecure secure(io);
    secure.plaintext = "P";
    secure.rawInput = "RR";
    secure.raw.reads = {"SSS"};
    vision::TrafficState ts;
    ts.UserUUID.fill(0x42);
    ChunkReader inner;
    inner.chunks = {Block(ts, vision::kPaddingDirect, "content")};

    auto ob = std::make_shared<session::Outbound>();
    ob->CanSpliceCopy = session::SpliceState::NotYet;
    auto obs = std::make_shared<session::Outbounds>(session::Outbounds{ob});
    auto in = std::make_shared<session::Inbound>();
    in->Conn = inboundConn ? &secure.raw : nullptr;
    Context ctx = session::ContextWithInbound(session::ContextWithOutbounds(Context(), obs), in);

    // What the reader takes past the counting wrapper (the layer's stores, the plain connection)
    // goes on the read counter; the padded blocks came through the wrapper (here: the fake inner).
    core::stats::AtomicCounter down;
    RawConn conn = UnwrapRawConn(&secure);
    conn.read_counter = &down;
    VisionReader reader(inner, conn, ts, ts.Outbound, ctx);
    auto drained = vless::testing::Drain(reader);
    ASSERT_EQ(drained.reads.size(), 2u);
    std::string first;
    for (const auto& s : drained.reads[0]) first += s;
    EXPECT_EQ(first, "contentPRR");
    EXPECT_EQ(drained.reads[1], std::vector<std::string>{"SSS"});
    EXPECT_TRUE(drained.end.Is(errc::eof)) << drained.end.String();
    EXPECT_EQ(reader.raw(), &secure.raw);
    EXPECT_TRUE(secure.plaintext.empty() && secure.rawInput.empty());
    EXPECT_EQ(down.Value(), 6);  // "P", "RR", "SSS"
    EXPECT_EQ(ob->CanSpliceCopy, inboundConn ? session::SpliceState::Allowed : session::SpliceState::NotYet);
  }
}

// Batches made only of padding are not handed out as empty reads.
TEST(VisionReader, PaddingOnlyBatchesAreSkipped) {
  asio::io_context io;
  FakeSecure secure(io);
  vision::TrafficState ts;
  ts.UserUUID.fill(0x42);
  ts.NumberOfPacketToFilter = 0;
  ChunkReader inner;
  const std::string first = Block(ts, vision::kPaddingContinue, "");
  std::string second = Block(ts, vision::kPaddingEnd, "data");
  second.erase(0, 16);  // the ID goes only into the first block
  inner.chunks = {first, second};
  VisionReader reader(inner, UnwrapRawConn(&secure), ts, ts.Outbound, Context());
  auto drained = vless::testing::Drain(reader);
  ASSERT_EQ(drained.reads.size(), 1u);
  EXPECT_EQ(drained.reads[0], std::vector<std::string>{"data"});
  EXPECT_EQ(reader.raw(), nullptr);
}

// The writer pads until the batch that carried command 2; later batches go unchanged to the plain
// connection, never through the security layer, and are counted on the write counter.
TEST(VisionWriter, SwitchesAfterTheDirectBatch) {
  asio::io_context io;
  FakeSecure secure(io);
  vision::TrafficState ts;
  ts.UserUUID.fill(0x42);
  // The inner connection was seen to be TLS 1.3 with a suite that allows the direct copy.
  ts.IsTLS = ts.IsTLS12orAbove = ts.EnableKyte = true;
  ts.NumberOfPacketToFilter = 0;
  RecordWriter inner;
  core::stats::AtomicCounter up;
  RawConn conn = UnwrapRawConn(&secure);
  conn.write_counter = &up;
  VisionWriter w(inner, conn, ts, ts.Outbound, vision::kDefaultSeed);
  const std::string record("\x17\x03\x03\x00\x03" "abc", 8);
  kh::testing::RunTask(io, [&]() -> Task<void> {
    EXPECT_TRUE((co_await w.WriteMultiBuffer(ToMB(record))).ok());
    EXPECT_TRUE(ts.Outbound.WriterDirectCopy);
    EXPECT_TRUE((co_await w.WriteMultiBuffer(ToMB("raw bytes"))).ok());
  }());
  ASSERT_EQ(inner.writes.size(), 1u);
  const std::string padded = inner.All();
  EXPECT_EQ(padded[16], vision::kPaddingDirect);
  EXPECT_NE(padded.find(record), std::string::npos);
  EXPECT_EQ(secure.raw.written, "raw bytes");
  EXPECT_EQ(up.Value(), 9);  // only the direct bytes: the padded batch went through the wrapper
  EXPECT_TRUE(w.direct());
  EXPECT_FALSE(ts.Outbound.WriterDirectCopy);
}

// A connected pair of loopback TCP sockets.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> TcpPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

// When the inbound's connection is a plain TCP socket too (under a counting wrapper or not) and
// every hop allows it, the kernel moves the bytes after the switch from socket to socket, past the
// flow's output; when a hop never allows it, they go through the output. Either way the
// application reads the response in order: the start of it, sent through the output before the
// switch and still being written by a slow inbound, comes before the spliced rest. The outbound's
// read counter gets every byte read after the switch; the inbound's write counter every byte the
// application gets, spliced or written by the inbound.
TEST(CopyRawConnIfExist, SplicesWhenEveryHopAllowsAfterTheOutputHasDrained) {
  struct Case {
    const char* name;
    session::SpliceState inbound, outbound;
    bool counted;  // both connections under counting wrappers
    bool spliced;
  } cases[] = {
      {"both-allowed", session::SpliceState::Allowed, session::SpliceState::Allowed, false, true},
      {"outbound-never", session::SpliceState::Allowed, session::SpliceState::Never, false, false},
      {"counted-both-allowed", session::SpliceState::Allowed, session::SpliceState::Allowed, true, true},
      {"counted-outbound-never", session::SpliceState::Allowed, session::SpliceState::Never, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [serverEnd, rawEnd] = TcpPair(io);        // the server's plain connection
    auto [inboundEnd, appEnd] = TcpPair(io);       // the inbound's socket and its application
    auto down = std::make_shared<core::stats::AtomicCounter>();
    auto inboundUp = std::make_shared<core::stats::AtomicCounter>();
    stream::StreamPtr raw = std::make_unique<stream::TcpStream>(std::move(rawEnd));
    stream::StreamPtr inboundConn = std::make_unique<stream::TcpStream>(std::move(inboundEnd));
    if (c.counted) {
      raw = std::make_unique<core::stats::CountingStream>(std::move(raw), nullptr, down);
      inboundConn = std::make_unique<core::stats::CountingStream>(std::move(inboundConn), inboundUp, nullptr);
    }
    const std::string head(5000, 'h');
    const std::string data(200000, 'z');
    asio::write(serverEnd, asio::buffer(data));
    serverEnd.shutdown(asio::ip::tcp::socket::shutdown_send);

    auto ob = std::make_shared<session::Outbound>();
    ob->CanSpliceCopy = c.outbound;
    auto in = std::make_shared<session::Inbound>();
    in->Conn = inboundConn.get();
    in->CanSpliceCopy = c.inbound;
    Context ctx = session::ContextWithInbound(
        session::ContextWithOutbounds(Context(), std::make_shared<session::Outbounds>(session::Outbounds{ob})), in);
    auto [pipeReader, pipeWriter] = pipe::New();
    forward::SpliceControl splice;
    auto timer = signal::ActivityTimer::CancelAfterInactivity(io.get_executor(), [] {}, std::chrono::seconds(30));
    size_t throughOutput = 0;
    // The inbound's side: takes each batch from the link and writes it to its socket, slowly.
    auto inboundCopy = [&]() -> Task<void> {
      auto toApp = buf::NewWriter(*inboundConn);
      for (;;) {
        auto mb = co_await pipeReader->ReadMultiBuffer();
        if (!mb) break;
        asio::steady_timer slow(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
        co_await slow.async_wait(asio::use_awaitable);
        throughOutput += buf::Len(*mb);
        if (!co_await toApp->WriteMultiBuffer(std::move(*mb))) break;
      }
      inboundConn->close();
    };
    auto outboundCopy = [&]() -> Task<Result<void>> {
      buf::MultiBuffer first;
      buf::MergeBytes(first, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
      KH_CO_TRY(co_await pipeWriter->WriteMultiBuffer(std::move(first)));
      const RawConn rawConn = UnwrapRawConn(raw.get());
      auto result = co_await forward::CopyRawConnIfExist(ctx, *rawConn.conn, rawConn.read_counter, *pipeWriter,
                                                         *timer, splice, {.component = "proxy/vless/outbound"});
      (void)pipeWriter->Close();
      timer.reset();
      co_return result;
    };
    auto inboundTask = inboundCopy();
    auto outboundTask = outboundCopy();
    Result<void> r;
    asio::co_spawn(io, std::move(inboundTask), asio::detached);
    asio::co_spawn(io, std::move(outboundTask), [&](std::exception_ptr, Result<void> res) { r = std::move(res); });
    io.run();
    EXPECT_TRUE(r.ok()) << r.error().String();
    std::string atApp;
    boost::system::error_code ec;
    std::string chunk(65536, '\0');
    for (;;) {
      size_t n = appEnd.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      atApp.append(chunk.data(), n);
    }
    EXPECT_EQ(atApp.size(), head.size() + data.size());
    EXPECT_TRUE(atApp == head + data) << "the response arrived out of order";
    EXPECT_EQ(throughOutput, c.spliced ? head.size() : head.size() + data.size());
    EXPECT_EQ(down->Value(), c.counted ? static_cast<int64_t>(data.size()) : 0);
    EXPECT_EQ(inboundUp->Value(), c.counted ? static_cast<int64_t>(atApp.size()) : 0);
  }
}

}  // namespace
}  // namespace kh::vless::outbound
