// Destination rewriting from SRV and TXT records, with a scripted record resolver, and the
// decoders of the system resolver's answers.
#include "core/transport/internet/address_port.h"

#include <gtest/gtest.h>

#include <map>

#include "core/common/testing/run.h"
#include "core/transport/internet/dialer.h"

namespace kh::transport::internet {
namespace {

// Answers from two maps that each test fills. A name without an entry yields an error, and every
// question is logged in `asked` before the map is searched, so failed lookups show up there too.
struct ScriptedResolver final : RecordResolver {
  std::map<std::string, Result<std::vector<SrvRecord>>> srv;
  std::map<std::string, Result<std::vector<std::string>>> txt;
  std::vector<std::string> asked;

  Task<Result<std::vector<SrvRecord>>> LookupSRV(std::string service, std::string proto, std::string name) override {
    // Joining the parts with "|" lets a test see exactly where the name was cut, as in
    // "vless|tcp|example.com".
    std::string key = service + "|" + proto + "|" + name;
    asked.push_back("SRV " + key);
    auto it = srv.find(key);
    if (it == srv.end()) co_return Error::New("test", "lookup ", key, ": no such host");
    co_return it->second;
  }
  Task<Result<std::vector<std::string>>> LookupTXT(std::string name) override {
    asked.push_back("TXT " + name);
    auto it = txt.find(name);
    if (it == txt.end()) co_return Error::New("test", "lookup ", name, ": no such host");
    co_return it->second;
  }
};

// Every test gets a fresh scripted resolver. It is installed for the whole process, so TearDown
// must take it out again or later tests would be answered from an old script.
class AddressPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_ = std::make_shared<ScriptedResolver>();
    // The slot and the fixture share ownership, which lets tests go on adding records after
    // installation.
    UseRecordResolver(resolver_);
  }
  void TearDown() override { UseRecordResolver(nullptr); }

  // The rewritten destination's text, "unchanged", or the error text.
  std::string Check(std::string_view host, uint16_t port, AddressPortStrategy s) {
    // ParseAddress makes a domain or an IP destination from the text, so one helper covers both.
    // An error's text includes its cause after " > ".
    auto dest = net::TCPDestination(net::ParseAddress(host), port);
    auto r = testing::RunTask(CheckAddressPortStrategy(Context(), dest, s));
    if (!r) return r.error().String();
    return *r ? (*r)->String() : "unchanged";
  }

  std::shared_ptr<ScriptedResolver> resolver_;
};

TEST_F(AddressPortTest, SrvKinds) {
  // Listed in the order a resolver must return them, since the code under test takes the first
  // without sorting. The final dots check that the root label is removed from the rewritten
  // address.
  std::vector<SrvRecord> records = {{"edge.example.net.", 8443, 10, 5}, {"backup.example.net.", 9443, 20, 5}};
  resolver_->srv.emplace("vless|tcp|example.com", records);
  EXPECT_EQ(Check("_vless._tcp.example.com", 443, AddressPortStrategy::SrvPortOnly), "tcp:_vless._tcp.example.com:8443");
  EXPECT_EQ(Check("_vless._tcp.example.com", 443, AddressPortStrategy::SrvAddressOnly), "tcp:edge.example.net:443");
  EXPECT_EQ(Check("_vless._tcp.example.com", 443, AddressPortStrategy::SrvPortAndAddress), "tcp:edge.example.net:8443");
  // The service and protocol are the first two labels without their first character; the rest
  // of the name (more dots included) is the name.
  resolver_->srv.emplace("svc|udp|a.b.example", std::vector<SrvRecord>{{"x.", 1, 0, 0}});
  // Only the first two dots cut the name, so "a.b.example" reaches the resolver whole.
  EXPECT_EQ(Check("_svc._udp.a.b.example", 2, AddressPortStrategy::SrvPortOnly), "tcp:_svc._udp.a.b.example:1");
  EXPECT_EQ(resolver_->asked.back(), "SRV svc|udp|a.b.example");
}

TEST_F(AddressPortTest, SrvNameFormAndFailures) {
  // The first four names fail on form: just one dot, an empty second label, an empty first label,
  // and nothing after the second dot. The last is well formed, so it reaches the resolver and
  // shows the lookup error wrapped as the cause.
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"example.com", "transport/internet: invalid address format: example.com"},
      {"_a..example", "transport/internet: invalid address format: _a..example"},
      {"._tcp.example", "transport/internet: invalid address format: ._tcp.example"},
      {"_a._b.", "transport/internet: invalid address format: _a._b."},
      {"_x._tcp.missing.example", "transport/internet: failed to lookup SRV record > test: lookup x|tcp|missing.example: no such host"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.host, 443, AddressPortStrategy::SrvPortOnly), c.want) << c.host;
}

TEST_F(AddressPortTest, TxtKinds) {
  // The first text has no colon and the second no numeric port, so both are skipped. The third
  // supplies the result, and the fourth would show up as port 1 if the search went on too far.
  resolver_->txt.emplace("cfg.example.com", std::vector<std::string>{"v=spf1 -all", "host.example:notaport",
                                                                     "[2001:db8::1]:9000", "other.example:1"});
  EXPECT_EQ(Check("cfg.example.com", 443, AddressPortStrategy::TxtPortOnly), "tcp:cfg.example.com:9000");
  // The record's port 9000 qualifies the record but is not used: 443 stays.
  EXPECT_EQ(Check("cfg.example.com", 443, AddressPortStrategy::TxtAddressOnly), "tcp:[2001:db8::1]:443");
  EXPECT_EQ(Check("cfg.example.com", 443, AddressPortStrategy::TxtPortAndAddress), "tcp:[2001:db8::1]:9000");
  // No record carries a port: the destination stays.
  resolver_->txt.emplace("noport.example", std::vector<std::string>{"hello", "a:b:c", "h:70000"});
  // "h:70000" does have a port part, but it lies above 65535 and so counts as no port.
  EXPECT_EQ(Check("noport.example", 443, AddressPortStrategy::TxtPortAndAddress), "unchanged");
  EXPECT_EQ(Check("gone.example", 443, AddressPortStrategy::TxtPortOnly),
            "transport/internet: failed to lookup SRV record > test: lookup gone.example: no such host");
}

TEST_F(AddressPortTest, IPDestinationsAndNoneAreLeftAlone) {
  EXPECT_EQ(Check("192.0.2.1", 443, AddressPortStrategy::SrvPortAndAddress), "unchanged");
  EXPECT_EQ(Check("example.com", 443, AddressPortStrategy::None), "unchanged");
  // Proves that both cases return before any query, not merely that the result is discarded.
  EXPECT_TRUE(resolver_->asked.empty());
}

// A system dialer that records the destination it was asked for.
struct RecordingDialer final : SystemDialer {
  std::vector<std::string> dialed;
  Task<Result<stream::StreamPtr>> Dial(Context, std::optional<net::Address>, net::Destination dest,
                                       const SocketConfig*) override {
    // Noting the destination and then failing lets the test see what would be dialed without
    // opening a socket.
    dialed.push_back(dest.String());
    co_return Error::New("test", "not connecting");
  }
};

TEST_F(AddressPortTest, DialSystemUsesTheRewrittenDestination) {
  auto dialer = std::make_shared<RecordingDialer>();
  UseSystemDialer(dialer);
  resolver_->srv.emplace("vless|tcp|example.com", std::vector<SrvRecord>{{"edge.example.net.", 8443, 0, 0}});
  SocketConfig sockopt;
  sockopt.AddressPortStrategy = AddressPortStrategy::SrvPortAndAddress;
  auto r = testing::RunTask(DialSystem(Context(), net::TCPDestination(net::ParseAddress("_vless._tcp.example.com"), 443), &sockopt));
  // This error comes from the recording dialer, so the rewrite succeeded and the dial got that
  // far.
  EXPECT_EQ(r.error().String(), "test: not connecting");
  EXPECT_EQ(dialer->dialed, (std::vector<std::string>{"tcp:edge.example.net:8443"}));
  // A failed lookup fails the dial before any socket is opened.
  r = testing::RunTask(DialSystem(Context(), net::TCPDestination(net::ParseAddress("_a._tcp.none.example"), 443), &sockopt));
  // message() is compared here instead of String(), so the component prefix and the cause are left
  // out.
  EXPECT_EQ(r.error().message(), "failed to lookup SRV record");
  // Still the one entry from the first dial: the second never reached the dialer.
  EXPECT_EQ(dialer->dialed.size(), 1u);
  // The fixture resets the record resolver only, so the test clears its dialer itself.
  UseSystemDialer(nullptr);
}

// Brackets are stripped from the host, and an empty host or port still counts as a split. Several
// colons without brackets, or text other than a colon after the closing bracket, give none.
TEST(SplitHostPort, Forms) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: no split
    const char* port;
  } cases[] = {
      {"example.com:443", "example.com", "443"},
      {"[2001:db8::1]:80", "2001:db8::1", "80"},
      {":53", "", "53"},
      {"host:", "host", ""},
      {"example.com", nullptr, nullptr},
      {"2001:db8::1", nullptr, nullptr},
      {"[2001:db8::1]", nullptr, nullptr},
      {"[::1]x80", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.text);
    if (!c.host) {
      EXPECT_FALSE(r) << c.text;
      // There is no value to compare when no split is expected.
      continue;
    }
    // ASSERT leaves the test here, before the empty result would be dereferenced.
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->first, c.host) << c.text;
    EXPECT_EQ(r->second, c.port) << c.text;
  }
}

// A response to one question with the given answer records (type, rdata).
std::vector<uint8_t> Response(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> answers) {
  // These twelve bytes are the header, which is why the question name starts at offset 12. The
  // answer count is written into a single byte, so a test may pass at most 255 records.
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<uint8_t>(answers.size()), 0, 0, 0, 0};
  // Question: _s._tcp.ex (name at offset 12), type SRV, class IN.
  for (std::string label : {"_s", "_tcp", "ex"}) {
    // Each label follows its length byte: "_s" starts at 12, "_tcp" at 15 and "ex" at 20. Tests
    // point into these offsets, so changing a label means changing their pointers.
    m.push_back(static_cast<uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
  }
  m.insert(m.end(), {0, 0, 33, 0, 1});
  for (auto& [type, rdata] : answers) {
    // The record's owner name is a compression pointer to offset 12, the question's name. The type
    // goes in high byte first, as does the data length below.
    m.insert(m.end(), {0xc0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60});
    m.push_back(static_cast<uint8_t>(rdata.size() >> 8));
    m.push_back(static_cast<uint8_t>(rdata.size()));
    m.insert(m.end(), rdata.begin(), rdata.end());
  }
  return m;
}

TEST(RecordAnswers, SrvDecoding) {
  // priority 10, weight 5, port 8443, target "edge" + pointer to "ex" of the question (offset 20).
  std::vector<uint8_t> rdata = {0, 10, 0, 5, 0x20, 0xfb, 4, 'e', 'd', 'g', 'e', 0xc0, 20};
  auto m = Response({{33, rdata}, {16, {3, 'a', 'b', 'c'}}});
  auto r = ParseSrvAnswer(m);
  ASSERT_TRUE(r.ok()) << r.error().String();
  ASSERT_EQ(r->size(), 1u);  // the TXT record is skipped
  EXPECT_EQ((*r)[0].Target, "edge.ex.");
  EXPECT_EQ((*r)[0].Port, 8443);
  EXPECT_EQ((*r)[0].Priority, 10);
  EXPECT_EQ((*r)[0].Weight, 5);

  // Too short for its fixed fields, a target running past its data, a truncated message.
  EXPECT_FALSE(ParseSrvAnswer(Response({{33, {0, 1, 0, 2, 0}}})).ok());
  // The label claims 9 bytes where only one is left.
  EXPECT_FALSE(ParseSrvAnswer(Response({{33, {0, 1, 0, 2, 0, 3, 9, 'x'}}})).ok());
  auto truncated = m;
  // The cut falls in the data of the trailing TXT record. The SRV record before it is complete,
  // yet the whole message must be refused.
  truncated.resize(truncated.size() - 3);
  EXPECT_FALSE(ParseSrvAnswer(truncated).ok());
  EXPECT_FALSE(ParseSrvAnswer({}).ok());
}

TEST(RecordAnswers, TxtDecoding) {
  // The first record holds two strings, of 5 and 3 bytes. The second holds one empty string and
  // must still appear in the result as an empty entry.
  auto m = Response({{16, {5, 'h', 'o', 's', 't', ':', 3, '4', '4', '3'}}, {16, {0}}});
  auto r = ParseTxtAnswer(m);
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(*r, (std::vector<std::string>{"host:443", ""}));  // strings of one record are joined
  // The string claims 9 bytes but only one follows.
  EXPECT_FALSE(ParseTxtAnswer(Response({{16, {9, 'a'}}})).ok());
}

}  // namespace
}  // namespace kh::transport::internet
