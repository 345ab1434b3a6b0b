/*
 * Tests the client side of the SOCKS outbound in memory: first the handshake, then the UDP
 * datagram framing in both directions. Handshake cases are hexadecimal transcripts; a
 * ScriptedStream plays the server's bytes and records the client's writes, and both the writes and
 * the result are compared. The relay tests plug FrameDatagram and UnframeDatagram into the relay's
 * DatagramWriter and DatagramReader, with a Recorder or a Datagrams source at the far end.
 */
#include "core/proxy/socks/outbound_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/common/testing/run.h"
#include "core/proxy/relay/datagrams.h"

namespace kh::socks {
namespace {

// Pairs hexadecimal digits into bytes and skips spaces anywhere, so transcripts can be grouped by
// field. hi holds a waiting high digit, or -1 when there is none: "1f" stores 1, then pushes 1 <<
// 4 | 15 = 0x1f. The text must hold digit pairs only; other characters are not checked and a
// single last digit is lost.
std::string Hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// A server played from a transcript: reads give its answer bytes a few at a time, writes are
// recorded one by one.
class ScriptedStream final : public stream::Stream {
 public:
  explicit ScriptedStream(std::string answer) : answer_(std::move(answer)) {}
  Task<Result<size_t>> read_some(stream::MutableBuffers b) override {
    if (answer_.empty()) co_return ErrEOF();
    // At most three bytes come per call, and only the first buffer is filled, so the client has to
    // collect its fields over several reads. With enough room, the first read of "0500 0500" gives
    // 05 00 05, which runs from the method answer into the reply.
    size_t n = std::min<size_t>({answer_.size(), b[0].size(), 3});
    std::memcpy(b[0].data(), answer_.data(), n);
    answer_.erase(0, n);
    co_return n;
  }
  Task<Result<void>> write(stream::ConstBuffers b) override {
    // The buffers of one call are joined into one entry, so comparing the list also checks how the
    // client splits its messages into writes.
    std::string w;
    for (const auto& x : b) w.append(static_cast<const char*>(x.data()), x.size());
    writes.push_back(std::move(w));
    co_return Ok();
  }
  void close() override {}
  Executor get_executor() override { return Executor(); }
  std::vector<std::string> writes;

 private:
  std::string answer_;
};

struct Case {
  std::string name;
  bool with_user;
  net::Destination target;
  std::string answer;                // the server's bytes, hexadecimal
  std::vector<std::string> writes;   // what the client must send, hexadecimal
  std::string result;                // the bound address, or the error's text
};

TEST(SocksOutboundHandshake, Transcripts) {
  const net::Destination tcp = net::TCPDestination(net::Address::Domain("example.com"), 443);
  const net::Destination udp = net::UDPDestination(net::ParseAddress("10.0.0.9"), 53);
  // 0x0b = 11 is the length of "example.com" and 0x01bb is port 443.
  const std::string connect = "05 01 00 03 0b 6578616d706c652e636f6d 01bb";
  const std::string associate = "05 03 00 01 00000000 0000";
  // Each string follows its length: 5 for "alice", 6 for "sesame".
  const std::string auth = "01 05 616c696365 06 736573616d65";
  const Case cases[] = {
      {"NoAuthConnect", false, tcp, "0500 050000 01 0a000001 1f90", {"050100", connect}, "tcp:10.0.0.1:8080"},
      {"PasswordConnect", true, tcp, "0502 0100 050000 01 0a000001 1f90", {"050102", auth, connect}, "tcp:10.0.0.1:8080"},
      {"AssociateAnyAddressIsTheServer", false, udp, "0500 050000 01 00000000 9c40", {"050100", associate},
       "udp:192.0.2.7:40000"},
      {"AssociateNamedRelay", true, udp, "0502 0100 050000 04 20010db8000000000000000000000001 0035",
       {"050102", auth, associate}, "udp:[2001:db8::1]:53"},
      {"NoAcceptableMethod", false, tcp, "05ff", {"050100"}, "auth method not supported."},
      {"OtherMethodThanOffered", true, tcp, "0500", {"050102"}, "auth method not supported."},
      {"WrongVersion", false, tcp, "0400", {"050100"}, "unexpected server version: 4"},
      {"AccountRejected", true, tcp, "0502 0101", {"050102", auth}, "server rejects account: 1"},
      {"RequestRejected", false, tcp, "0500 050500 01 00000000 0000", {"050100", connect}, "server rejects request: 5"},
      {"EndsEarly", false, tcp, "0500 0500", {"050100", connect}, "EOF"},
  };
  for (const auto& c : cases) {
    ScriptedStream s(Hex(c.answer));
    Account user{"alice", "sesame"};
    // A null account makes the client offer method 0 alone, an account method 2 alone, which is
    // why an answer of 00 is refused in "OtherMethodThanOffered".
    auto r = kh::testing::RunTask(ClientHandshake(s, c.with_user ? &user : nullptr, c.target, net::ParseAddress("192.0.2.7")));
    std::vector<std::string> want;
    for (const auto& w : c.writes) want.push_back(Hex(w));
    // Checked before the result, so failed handshakes must have sent exactly the expected messages
    // too.
    EXPECT_EQ(s.writes, want) << c.name;
    if (r) {
      EXPECT_EQ(r->String(), c.result) << c.name;
    } else {
      EXPECT_NE(r.error().String().find(c.result), std::string::npos) << c.name << ": " << r.error().String();
    }
  }
}

// Records each write.
class Recorder final : public buf::Writer {
 public:
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    // The text is copied out before the buffers are released, because View only looks into them.
    for (auto& b : mb) out.push_back(std::string(b.View()));
    (void)buf::ReleaseMulti(std::move(mb));
    co_return Ok();
  }
  std::vector<std::string> out;
};

// Gives its datagrams in one batch, then the end.
class Datagrams final : public buf::Reader {
 public:
  std::vector<std::string> items;
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (items.empty()) co_return ErrEOF();
    buf::MultiBuffer mb;
    for (const auto& i : items) {
      buf::Buffer b = buf::Buffer::New();
      (void)b.WriteString(i);
      mb.push_back(std::move(b));
    }
    items.clear();
    co_return mb;
  }
};

TEST(SocksOutboundRelay, FramesEachDatagramForItsDestination) {
  Recorder rec;
  relay::DatagramWriter w(rec, net::UDPDestination(net::ParseAddress("10.0.0.9"), 53), FrameDatagram);
  buf::MultiBuffer mb;
  for (std::string_view s : {"q1", "q2"}) {
    buf::Buffer b = buf::Buffer::New();
    (void)b.WriteString(s);
    mb.push_back(std::move(b));
  }
  mb[1].SetUDP(net::UDPDestination(net::Address::Domain("a.b"), 9000));
  ASSERT_TRUE(kh::testing::RunTask(w.WriteMultiBuffer(std::move(mb))).ok());
  EXPECT_EQ(rec.out, (std::vector<std::string>{Hex("000000 01 0a000009 0035") + "q1", Hex("000000 03 03 612e62 2328") + "q2"}));
}

// A bad datagram among good ones is dropped; the good ones arrive with their sources.
TEST(SocksOutboundRelay, DropsBadDatagramsAndKeepsGoing) {
  Datagrams in;
  // Four of the six items are bad: one too short, one with fragment number 1, one with address
  // type 7 and one with an empty domain name.
  in.items = {Hex("000000 01 0a000001 0035") + "one", Hex("0000"), Hex("000001 01 0a000001 0035") + "frag",
              Hex("000000 07 0a000001 0035") + "type", Hex("000000 03 00 0035"),
              Hex("000000 04 20010db8000000000000000000000001 01bb") + "two"};
  relay::DatagramReader r(in, UnframeDatagram, /*drop_bad=*/true, Context(), kOutboundComponent);
  std::vector<std::string> got;
  for (;;) {
    auto mb = kh::testing::RunTask(r.ReadMultiBuffer());
    if (!mb) {
      // The source reports its end once its single batch is used up; any other error here would
      // mean that a bad datagram had ended the read.
      EXPECT_TRUE(mb.error().Is(errc::eof)) << mb.error().String();
      break;
    }
    for (auto& b : *mb) got.push_back(std::string(b.View()) + "@" + b.UDP()->NetAddr());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one@10.0.0.1:53", "two@[2001:db8::1]:443"}));
  EXPECT_EQ(r.dropped(), 4);
}

// Calls UnframeDatagram directly, since the reader test sees only how many datagrams were dropped,
// not why. The whole text is compared, component prefix included. An IPv4 address cut after two
// bytes gives the same error as an unknown address type.
TEST(SocksOutboundRelay, WhyADatagramIsDropped) {
  const std::pair<std::string, std::string> cases[] = {
      {Hex("0000"), "insufficient length of packet."},
      {Hex("000001 01 0a000001 0035") + "x", "discarding fragmented payload."},
      {Hex("000000 07 0a000001 0035") + "x", "failed to read UDP header"},
      {Hex("000000 01 0a00"), "failed to read UDP header"},
  };
  for (const auto& [bytes, want] : cases) {
    buf::Buffer b = buf::Buffer::New();
    (void)b.WriteString(bytes);
    auto r = UnframeDatagram(b);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().String(), std::string(kOutboundComponent) + ": " + want);
    b.Release();
  }
}

}  // namespace
}  // namespace kh::socks
