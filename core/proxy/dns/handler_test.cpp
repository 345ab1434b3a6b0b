// The DNS outbound over in-memory flows: answers from the DNS client (checked with dnspython),
// rules, TCP framing cut at every byte, the size bound, and answers that never interleave.
#include "core/proxy/dns/handler.h"

#include <gtest/gtest.h>

#include <set>

#include "core/proxy/dns/test_support.h"

namespace kh::dns_outbound {
namespace {

using namespace testing;
using app::dns::kTypeA;
using app::dns::kTypeAAAA;
using app::dns::kTypeMX;

// Names in the table resolve without any network. Any other name has to go to the single server,
// on loopback port 1, where the tests count on getting no answer. The "#3" entry stands for a
// response code instead of addresses: a lookup of nx.test comes back as code 3.
constexpr std::string_view kHosts = R"({
  "hosts": {"a.test": ["10.0.0.1", "10.0.0.2"], "v6.test": "fd00::1", "nx.test": "#3"},
  "servers": ["tcp+local://127.0.0.1:1"]})";

constexpr int kQR = 0x8000, kAA = 0x0400, kRD = 0x0100, kRA = 0x0080;

// The network of the target decides how the handler reads the flow: one datagram per buffer for
// UDP, 2-byte length prefixes for TCP.
const net::Destination kUdpServer = net::UDPDestination(net::ParseAddress("192.0.2.53"), 53);
const net::Destination kTcpServer = net::TCPDestination(net::ParseAddress("192.0.2.53"), 53);

// Flattens a section to "name type ttl data" entries joined by " | ", in message order, so a
// comparison also checks the order of the records. An empty section gives an empty string.
std::string Records(const json::value& v, const char* section = "answer") {
  std::string s;
  for (const auto& r : v.at(section).as_array()) {
    const auto& a = r.as_array();
    s += (s.empty() ? "" : " | ") + std::string(a[0].as_string()) + " " + std::to_string(a[1].as_int64()) + " " +
         std::to_string(a[2].as_int64()) + " " + std::string(a[3].as_string());
  }
  return s;
}

// TCP answers: whole frames taken from the bytes read so far.
std::vector<std::vector<uint8_t>> Frames(std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  // With at least two bytes left the length can be read, and the subtraction of 2 further down
  // cannot wrap below zero.
  while (stream.size() - at >= 2) {
    // The length is big-endian: bytes 0x01 0x2C mean a message of 300 bytes.
    size_t len = static_cast<size_t>(stream[at]) << 8 | stream[at + 1];
    if (stream.size() - at - 2 < len) break;
    out.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at + 2), stream.begin() + static_cast<ptrdiff_t>(at + 2 + len));
    at += 2 + len;
  }
  // Only whole frames are removed. The start of an unfinished one stays at the front, so the
  // caller can append the next read and call again.
  stream.erase(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(at));
  return out;
}

// Collects frames until there are `want` of them or nothing more arrives, so callers must check
// the count themselves. The last read may bring more frames than asked for. Bytes left over at the
// end mean a frame was cut short, which fails the test.
std::vector<std::vector<uint8_t>> ReadFrames(Harness& h, Harness::Flow& f, size_t want) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> frames;
  while (frames.size() < want) {
    auto got = h.Receive(f);
    if (got.empty()) break;
    for (auto& b : got) stream.insert(stream.end(), b.Bytes().begin(), b.Bytes().end());
    for (auto& fr : Frames(stream)) frames.push_back(std::move(fr));
  }
  EXPECT_TRUE(stream.empty()) << stream.size() << " bytes of a torn frame";
  return frames;
}

TEST(DnsOutbound, WithoutSettingsAddressQueriesAreAnsweredFromTheClient) {
  Harness h;
  h.MakeClient(kHosts);
  h.MakeHandler("{}");
  NoDialer dialer;
  auto f = h.Start(kUdpServer, dialer);

  // `answers` is written the way Records renders the answer section, and `rd` is both sent in the
  // query and expected back in the answer.
  struct Case {
    uint16_t id;
    const char* name;
    uint16_t type;
    bool rd;
    int rcode;
    const char* answers;
  };
  const Case cases[] = {
      {1, "a.test", kTypeA, true, 0, "a.test. 1 10 10.0.0.1 | a.test. 1 10 10.0.0.2"},
      {2, "A.Test.", kTypeA, true, 0, "A.Test. 1 10 10.0.0.1 | A.Test. 1 10 10.0.0.2"},  // the name as asked
      {3, "a.test", kTypeA, false, 0, "a.test. 1 10 10.0.0.1 | a.test. 1 10 10.0.0.2"},  // RD copied
      {4, "a.test", kTypeAAAA, true, 0, ""},  // only IPv4 known: success without records
      {5, "v6.test", kTypeAAAA, true, 0, "v6.test. 28 10 fd00::1"},
      {6, "a.test", kTypeMX, true, 0, ""},  // other types: code 0, no records
      {7, "nx.test", kTypeA, true, 3, ""},  // the lookup's answer code
  };
  const net::Destination from = net::UDPDestination(net::ParseAddress("192.0.2.7"), 53);
  for (const Case& c : cases) h.Send(f, {MakeQuery(c.id, c.name, c.type, c.rd)}, from);
  // Each hijacked lookup runs as its own task, so answers may arrive in another order than the
  // queries. They are therefore collected by message ID, the first two bytes of each answer.
  std::map<uint16_t, std::vector<uint8_t>> byID;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = h.Receive(f);
    for (auto& b : got) {
      ASSERT_NE(b.UDP(), nullptr);
      EXPECT_EQ(*b.UDP(), from) << "an answer leaves from the address its query went to";
      std::vector<uint8_t> wire(b.Bytes().begin(), b.Bytes().end());
      byID[static_cast<uint16_t>(wire[0] << 8 | wire[1])] = wire;
    }
    if (byID.size() == std::size(cases)) break;
  }
  ASSERT_EQ(byID.size(), std::size(cases));
  std::vector<std::vector<uint8_t>> wires;
  // Puts the answers back into the order of the cases, so that parsed[i] belongs to cases[i].
  for (const Case& c : cases) wires.push_back(byID[c.id]);
  auto parsed = OracleParse(wires);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    const json::value& v = parsed[i];
    ASSERT_FALSE(v.as_object().contains("error")) << json::serialize(v);
    const int flags = static_cast<int>(v.at("flags").as_int64());
    EXPECT_EQ(flags & (kQR | kAA | kRA), kQR | kAA | kRA);
    EXPECT_EQ((flags & kRD) != 0, c.rd);
    EXPECT_EQ(v.at("rcode").as_int64(), c.rcode);
    // The expected question keeps the spelling of the query and gains a final dot only where the
    // case has none: "a.test" becomes "a.test.", while "A.Test." stays as it is. The closing 1 is
    // the class, IN.
    EXPECT_EQ(json::serialize(v.at("question")),
              "[[\"" + std::string(c.name) + (std::string_view(c.name).ends_with('.') ? "" : ".") + "\"," +
                  std::to_string(c.type) + ",1]]");
    EXPECT_EQ(Records(v), c.answers);
  }
  // Record names point back at the question's name (offset 12) instead of repeating it.
  const auto& a = byID[1];
  // The header takes 12 bytes. The name takes 1+1 for "a", 1+4 for "test" and 1 for the root, and
  // type and class take 4, so the first record starts at offset 24.
  const size_t question_end = 12 + 8 + 4;  // "a.test." is 8 bytes on the wire
  ASSERT_GT(a.size(), question_end + 2);
  // The two top bits of 0xC00C mark a compression pointer, and the other fourteen hold the offset,
  // 12.
  EXPECT_EQ(a[question_end], 0xC0);
  EXPECT_EQ(a[question_end + 1], 0x0C);

  EXPECT_TRUE(h.Finish(f).ok());
  // Hijack and Return answer on the flow itself; only forwarding opens a connection.
  EXPECT_EQ(dialer.dials, 0);
}

// A lookup that fails for another reason than an answer code gets no answer; the flow goes on.
TEST(DnsOutbound, FailedLookupIsNotAnswered) {
  Harness h;
  h.MakeClient(kHosts);
  h.MakeHandler("{}");
  NoDialer dialer;
  auto f = h.Start(kUdpServer, dialer);
  h.Send(f, {MakeQuery(1, "unknown.test", kTypeA)});
  // The lookup's error is neither a response code nor an empty response, so Hijack writes nothing.
  // The wait must outlast the failing lookup for the silence to mean anything.
  EXPECT_FALSE(h.ReceiveOne(f, std::chrono::milliseconds(1500)));
  h.Send(f, {MakeQuery(2, "a.test", kTypeA)});
  auto a = h.ReceiveOne(f);
  ASSERT_TRUE(a);
  // ID 2 shows that this is the answer to the second query and not a late one to the first.
  EXPECT_EQ((*a)[1], 2);
  EXPECT_TRUE(h.Finish(f).ok());
}

TEST(DnsOutbound, RulesPickTheAction) {
  Harness h;
  h.MakeClient(kHosts);
  // Order matters, since the first matching rule wins. "ads" without a prefix matches anywhere in
  // the name, as in "x.ads.y", while "domain:fwd.test" matches that name and its subdomains but
  // not "notfwd.test".
  h.MakeHandler(R"({"rules":[
      {"action":"return","qType":65,"rCode":3},
      {"action":"drop","qType":"1-3","domain":["ads"]},
      {"action":"hijack","qType":15,"rCode":2},
      {"action":"direct","domain":["domain:fwd.test"]}]})");
  struct Case {
    uint16_t type;
    const char* name;
    RuleAction action;
    uint16_t rcode;
  };
  const Case cases[] = {
      {65, "a.test", RuleAction::Return, 3},
      {1, "ads.test", RuleAction::Drop, 0},
      {2, "myads", RuleAction::Drop, 0},
      {3, "x.ads.y", RuleAction::Drop, 0},
      {28, "ads.test", RuleAction::Hijack, 0},  // type outside 1-3: no rule, A/AAAA default
      {4, "a.test", RuleAction::Return, 0},     // no rule, other type
      {15, "a.test", RuleAction::Hijack, 2},
      {16, "fwd.test", RuleAction::Direct, 0},
      {16, "sub.fwd.test", RuleAction::Direct, 0},
      {16, "notfwd.test", RuleAction::Return, 0},
  };
  // Decide reports a rule as it stands, so MX still shows Hijack here. The change to Return for
  // types other than A and AAAA happens later, in Requests.
  for (const Case& c : cases) {
    auto d = h.handler->Decide(c.type, c.name);
    EXPECT_EQ(d.action, c.action) << c.type << " " << c.name;
    EXPECT_EQ(d.rcode, c.rcode) << c.type << " " << c.name;
  }

  NoDialer dialer;
  auto f = h.Start(kUdpServer, dialer);
  h.Send(f, {MakeQuery(1, "a.test", 65)});
  h.Send(f, {MakeQuery(2, "ads.test", kTypeA)});  // dropped
  h.Send(f, {MakeQuery(3, "a.test", kTypeMX)});   // hijack of MX: the rule's code
  h.Send(f, {MakeQuery(4, "a.test", kTypeA)});
  std::vector<std::vector<uint8_t>> wires;
  while (auto m = h.ReceiveOne(f, std::chrono::milliseconds(1500))) wires.push_back(*m);
  // Four queries were sent and the dropped one stays silent, which leaves three answers.
  ASSERT_EQ(wires.size(), 3u);
  // The A answer waits for a lookup while the others are written at once, so the order of arrival
  // is not fixed. The IDs are below 256, so their low byte is enough to sort by.
  std::sort(wires.begin(), wires.end(), [](const auto& x, const auto& y) { return x[1] < y[1]; });
  auto parsed = OracleParse(wires);
  EXPECT_EQ(parsed[0].at("id").as_int64(), 1);
  EXPECT_EQ(parsed[0].at("rcode").as_int64(), 3);
  EXPECT_EQ(Records(parsed[0]), "");
  EXPECT_EQ(parsed[1].at("id").as_int64(), 3);
  // Requests replaces only the action of a hijack it cannot carry out, so the rule's code 2 still
  // reaches the querier.
  EXPECT_EQ(parsed[1].at("rcode").as_int64(), 2);
  EXPECT_EQ(json::serialize(parsed[1].at("question")), R"([["a.test.",15,1]])");
  EXPECT_EQ(parsed[2].at("id").as_int64(), 4);
  EXPECT_EQ(Records(parsed[2]), "a.test. 1 10 10.0.0.1 | a.test. 1 10 10.0.0.2");
  EXPECT_TRUE(h.Finish(f).ok());
}

// Malformed queries are dropped without ending the flow; a root query is answered too.
TEST(DnsOutbound, MalformedQueriesAreDiscarded) {
  Harness h;
  h.MakeClient(kHosts);
  h.MakeHandler("{}");
  NoDialer dialer;
  auto f = h.Start(kUdpServer, dialer);
  auto truncated = MakeQuery(9, "a.test", kTypeA);
  truncated.resize(truncated.size() - 3);
  auto no_question = MakeQuery(10, "a.test", kTypeA);
  no_question[5] = 0;  // QDCOUNT 0
  no_question.resize(12);
  // Three datagrams in one write. The first is shorter than a 12-byte DNS header.
  h.Send(f, {{1, 2, 3}, truncated, no_question});
  // PlainName turns "." into an empty name, which Decide must accept. Type 2 matches no rule, so
  // the default is Return with code 0.
  h.Send(f, {MakeQuery(11, ".", 2)});  // NS of the root
  auto a = h.ReceiveOne(f);
  ASSERT_TRUE(a);
  auto parsed = OracleParse({*a});
  EXPECT_EQ(parsed[0].at("id").as_int64(), 11);
  EXPECT_EQ(parsed[0].at("rcode").as_int64(), 0);
  EXPECT_EQ(json::serialize(parsed[0].at("question")), R"([[".",2,1]])");
  EXPECT_FALSE(h.ReceiveOne(f, std::chrono::milliseconds(300)));
  EXPECT_TRUE(h.Finish(f).ok());
}

// Two framed queries, the bytes cut into two writes at every position.
TEST(DnsOutbound, TcpFramesCutAtEveryByte) {
  Harness h;
  h.MakeClient(kHosts);
  h.MakeHandler("{}");
  NoDialer dialer;
  std::vector<uint8_t> bytes = Framed(MakeQuery(1, "a.test", kTypeA));
  auto second = Framed(MakeQuery(2, "a.test", kTypeMX));
  bytes.insert(bytes.end(), second.begin(), second.end());
  // Both writes hold at least one byte. A cut at 1 splits the first length prefix itself, so the
  // handler has to keep a single byte until the rest arrives. Each cut uses a new flow, so no
  // bytes carry over.
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    auto f = h.Start(kTcpServer, dialer);
    h.Send(f, {std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut))});
    h.Send(f, {std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(cut), bytes.end())});
    auto frames = ReadFrames(h, f, 2);
    ASSERT_EQ(frames.size(), 2u);
    // A set, because the MX answer needs no lookup and may overtake the A answer.
    std::set<int> ids;
    for (const auto& fr : frames) {
      auto m = app::dns::Parse(fr);
      ASSERT_TRUE(m.ok());
      ids.insert(m->Head.ID);
    }
    EXPECT_EQ(ids, (std::set<int>{1, 2}));
    EXPECT_TRUE(h.Finish(f).ok());
  }
}

TEST(DnsOutbound, TcpLengthAbove8192EndsTheExchange) {
  Harness h;
  h.MakeClient(kHosts);
  h.MakeHandler("{}");
  NoDialer dialer;
  {
    // 8192 is still a message (junk, discarded); the flow answers the next query.
    auto f = h.Start(kTcpServer, dialer);
    std::vector<uint8_t> junk(8192, 0xEE);
    std::vector<uint8_t> bytes = Framed(junk);
    auto q = Framed(MakeQuery(5, "a.test", kTypeA));
    bytes.insert(bytes.end(), q.begin(), q.end());
    std::vector<std::vector<uint8_t>> pieces;
    // The pieces ignore frame boundaries: the first holds the prefix and 8190 bytes of junk, the
    // second the last two bytes of junk and the real query.
    for (size_t at = 0; at < bytes.size(); at += 8192)
      pieces.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                          bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), at + 8192)));
    h.Send(f, pieces);
    EXPECT_EQ(ReadFrames(h, f, 1).size(), 1u);
    EXPECT_TRUE(h.Finish(f).ok());
  }
  auto f = h.Start(kTcpServer, dialer);
  // The prefix 0x2001 announces 8193 bytes. No body follows, so the refusal must come from the
  // length alone.
  h.Send(f, {{0x20, 0x01}});
  auto r = h.Finish(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "proxy/dns: connection ends > proxy/dns: message size too large: 8193");
}

// Many answers written at once over a pipe that holds little: every frame arrives whole.
TEST(DnsOutbound, ConcurrentAnswersOnOneTcpFlowNeverInterleave) {
  Harness h;
  h.MakeClient(kHosts);
  h.MakeHandler(R"({"rules":[{"action":"return","qType":16,"rCode":0},{"action":"hijack"}]})");
  NoDialer dialer;
  // With room for so little, writes to the flow stall while other lookups finish, so many answers
  // wait for their turn in WriteFlow at the same time.
  auto f = h.Start(kTcpServer, dialer, Context(), pipe::WithSizeLimit(100));
  constexpr int kQueries = 200;
  std::vector<uint8_t> bytes;
  for (int i = 1; i <= kQueries; ++i) {
    // Odd IDs ask for A and go through a lookup; even IDs ask for type 16 and are answered
    // directly. Every third name is v6.test, so ID 3 asks for A where only an IPv6 address is
    // known and gets an answer without records.
    auto q = Framed(MakeQuery(static_cast<uint16_t>(i), i % 3 ? "a.test" : "v6.test", i % 2 ? kTypeA : 16));
    bytes.insert(bytes.end(), q.begin(), q.end());
  }
  std::vector<std::vector<uint8_t>> pieces;
  for (size_t at = 0; at < bytes.size(); at += 4000)
    pieces.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                        bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), at + 4000)));
  h.Send(f, pieces);
  auto frames = ReadFrames(h, f, kQueries);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kQueries));
  std::set<int> ids;
  for (const auto& fr : frames) {
    auto m = app::dns::Parse(fr);
    ASSERT_TRUE(m.ok()) << m.error().String();
    EXPECT_TRUE(m->Head.Response);
    ids.insert(m->Head.ID);
  }
  // As many distinct IDs as frames means that each query was answered exactly once.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kQueries));
  EXPECT_TRUE(h.Finish(f).ok());
}

TEST(DnsOutbound, FlowWithoutNetworkIsRefused) {
  Harness h;
  h.MakeClient(kHosts);
  h.MakeHandler("{}");
  NoDialer dialer;
  // The network is left unset. Process refuses such a target before it creates an exchange, so the
  // error below lacks the "connection ends" part that Run adds.
  net::Destination none;
  none.address = net::ParseAddress("192.0.2.53");
  none.port = 53;
  auto f = h.Start(none, dialer);
  auto r = h.Finish(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "proxy/dns: invalid outbound");
}

// Addresses of the other family: mapped into AAAA, folded out of A.
TEST(DnsOutboundAnswer, AddressesOfTheOtherFamily) {
  auto q = ParseQuery(MakeQuery(7, "m.test", kTypeAAAA));
  ASSERT_TRUE(q.ok());
  const std::vector<net::Address> ips{net::ParseAddress("10.1.2.3"), net::ParseAddress("fd00::9")};
  auto aaaa = BuildIPAnswer(*q, ips, 60, 0);
  ASSERT_TRUE(aaaa.ok());
  auto qa = ParseQuery(MakeQuery(8, "m.test", kTypeA));
  const std::vector<net::Address> mapped{net::ParseAddress("::ffff:10.4.5.6"), net::ParseAddress("fd00::9")};
  auto a = BuildIPAnswer(*qa, mapped, 60, 0);
  ASSERT_TRUE(a.ok());
  auto parsed = OracleParse({*aaaa, *a});
  EXPECT_EQ(Records(parsed[0]), "m.test. 28 60 ::ffff:10.1.2.3 | m.test. 28 60 fd00::9");
  EXPECT_EQ(Records(parsed[1]), "m.test. 1 60 10.4.5.6");
}

// Codes above 15 travel in the OPT record; 4095 is the largest a message can carry.
TEST(DnsOutboundAnswer, ExtendedCodes) {
  auto q = ParseQuery(MakeQuery(7, "m.test", 65));
  ASSERT_TRUE(q.ok());
  // 16 is 0x10: the header's four bits hold 0 and the OPT record carries the upper part, 1.
  // Together they give 12 bits, so 4096 does not fit.
  auto bad_version = BuildCodeAnswer(*q, 16);
  ASSERT_TRUE(bad_version.ok()) << bad_version.error().String();
  auto parsed = OracleParse({*bad_version});
  EXPECT_EQ(parsed[0].at("rcode").as_int64(), 16);
  EXPECT_FALSE(BuildCodeAnswer(*q, 4096).ok());
}

// An answer that cannot fit one buffer is refused.
TEST(DnsOutboundAnswer, TooManyAddressesDoNotPack) {
  auto q = ParseQuery(MakeQuery(7, "m.test", kTypeAAAA));
  std::vector<net::Address> ips;
  // The index is spread over the last two bytes, since 400 does not fit in one, which keeps the
  // addresses distinct.
  for (int i = 0; i < 400; ++i) {
    std::array<uint8_t, 16> b{0xfd};
    b[14] = static_cast<uint8_t>(i >> 8);
    b[15] = static_cast<uint8_t>(i);
    ips.push_back(net::Address::IPv6(b));
  }
  // An AAAA record with a compressed name takes 28 bytes: 2 for the name, 10 for type, class, TTL
  // and length, 16 for the address. 100 of them make 2800 bytes, 400 make 11200.
  EXPECT_TRUE(BuildIPAnswer(*q, std::span(ips).first(100), 1, 0).ok());
  EXPECT_FALSE(BuildIPAnswer(*q, ips, 1, 0).ok());
}

}  // namespace
}  // namespace kh::dns_outbound
