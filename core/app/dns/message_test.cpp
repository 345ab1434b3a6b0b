// The DNS codec against dnspython, both ways, and against hostile wire data.
#include "core/app/dns/message.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace kh::app::dns {
namespace {

namespace json = boost::json;

// Two lower-case digits for each byte, high half first. The expected strings in the tests are
// compared as text, so the letter case matters.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}
// Reads digits in pairs, so an odd last digit is dropped. std::stoi throws when a pair does not
// start with a hex digit, which ends the test.
std::vector<uint8_t> Unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Runs the dnspython oracle on one request.
json::value Oracle(const json::value& req) {
  // Without KH_SOURCE_DIR the oracle script is looked up from the current directory, so the test
  // then has to run from the source root.
  std::string src = std::getenv("KH_SOURCE_DIR") ? std::getenv("KH_SOURCE_DIR") : ".";
  // The request travels through a file because popen opens a pipe in one direction only, and that
  // one is needed for the reply. mkstemp writes the chosen name over the X's, so this must be a
  // writable array and not a pointer to a literal.
  char tmpl[] = "/tmp/kh_dns_oracle_XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  std::string line = json::serialize(req) + "\n";
  EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(fd);
  std::string cmd = "/usr/bin/python3 " + src + "/core/app/dns/testdata/dns_oracle.py < " + tmpl;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command to end, so the file is removed only when nothing reads it any
  // more.
  pclose(p);
  unlink(tmpl);
  // Throws when the output is not JSON, for instance when python could not start and printed
  // nothing.
  return json::parse(out);
}

json::value OracleParse(std::span<const uint8_t> wire) { return Oracle({{"op", "parse"}, {"hex", Hex(wire)}}); }

// Checks the whole query path with an independent reader. The name goes in with mixed case and no
// trailing dot; it must come out with the dot added and its letter case kept.
TEST(DnsMessage, QueryWithClientSubnetAndPaddingReadsInDnspython) {
  const uint8_t ip[] = {192, 0, 2, 77};
  QueryOptions opt;
  opt.client_ip = ip;
  opt.padding = 120;
  auto m = BuildQuery(0xBEEF, "Example.COM", kTypeAAAA, opt);
  ASSERT_TRUE(m.ok()) << m.error().String();
  auto wire = Pack(*m);
  ASSERT_TRUE(wire.ok());
  json::value got = OracleParse(*wire);
  ASSERT_FALSE(got.as_object().contains("error")) << json::serialize(got);
  EXPECT_EQ(got.at("id").as_int64(), 0xBEEF);
  EXPECT_EQ(got.at("flags").as_int64() & 0x0100, 0x0100);  // recursion desired
  EXPECT_EQ(json::serialize(got.at("question")), R"([["Example.COM.",28,1]])");
  EXPECT_EQ(got.at("payload").as_int64(), 1350);
  EXPECT_EQ(got.at("ednsflags").as_int64() & 0x8000, 0x8000);  // DNSSEC OK
  const auto& opts = got.at("options").as_array();
  // The order is checked too: client subnet first, padding second.
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0].as_array()[0].as_int64(), 8);
  EXPECT_EQ(opts[0].as_array()[1].as_string(), "00011800c00002");  // family 1, /24, scope 0, 192.0.2
  EXPECT_EQ(opts[1].as_array()[0].as_int64(), 12);
  // The 120 padding bytes are shown as 240 hex digits.
  EXPECT_EQ(opts[1].as_array()[1].as_string().size(), 240u);
}

TEST(DnsMessage, ClientSubnetOfIPv6AndMappedAddresses) {
  std::vector<uint8_t> v6 = Unhex("20010db8111122223333444455556666");
  // Family 0002, prefix 0x60 = 96, scope 00, then 12 whole address bytes. The last four bytes of
  // the address, 55556666, must be gone.
  EXPECT_EQ(Hex(ClientSubnetOption(v6)), "0002600020010db8111122223333" "4444");
  // The IPv6 form ::ffff:198.51.100.7. It must give the IPv4 layout: family 1, prefix 0x18 = 24
  // and the three bytes c6 33 64.
  std::vector<uint8_t> mapped = Unhex("00000000000000000000ffffc6336407");
  EXPECT_EQ(Hex(ClientSubnetOption(mapped)), "00011800c63364");
}

// A response with names that share suffixes, written by the codec and read by dnspython.
TEST(DnsMessage, CompressedResponseReadsInDnspython) {
  Message m;
  m.Head.ID = 7;
  m.Head.Response = true;
  m.Head.RecursionDesired = m.Head.RecursionAvailable = true;
  m.Questions.push_back({"www.example.org.", kTypeA, kClassINET});
  // The target is spelled with upper-case letters although the owner names share its suffix in
  // lower case. The expected answer below has both spellings, so compression must not change the
  // letter case of either name.
  auto cname = NameToWire("edge.EXAMPLE.org.");
  ASSERT_TRUE(cname.ok());
  m.Answers.push_back({"www.example.org.", kTypeCNAME, kClassINET, 60, *cname});
  m.Answers.push_back({"edge.example.org.", kTypeA, kClassINET, 30, {203, 0, 113, 9}});
  m.Answers.push_back({"edge.example.org.", kTypeAAAA, kClassINET, 30, Unhex("20010db8000000000000000000000001")});
  // MX data is a 2-byte preference, here 10, followed by the exchange name in wire form.
  std::vector<uint8_t> mx = {0, 10};
  auto mxname = NameToWire("mail.example.org.");
  mx.insert(mx.end(), mxname->begin(), mxname->end());
  m.Answers.push_back({"example.org.", kTypeMX, kClassINET, 300, mx});
  auto wire = Pack(m);
  ASSERT_TRUE(wire.ok());
  // Each repeated suffix costs a 2-byte pointer instead of its labels.
  EXPECT_LT(wire->size(), 150u);
  json::value got = OracleParse(*wire);
  ASSERT_FALSE(got.as_object().contains("error")) << json::serialize(got);
  EXPECT_EQ(json::serialize(got.at("answer")),
            R"([["www.example.org.",5,60,"edge.EXAMPLE.org."],["edge.example.org.",1,30,"203.0.113.9"],)"
            R"(["edge.example.org.",28,30,"2001:db8::1"],["example.org.",15,300,"10 mail.example.org."]])");
}

// dnspython writes (with its own compression), the codec reads, writes again, and dnspython reads
// the same message back.
TEST(DnsMessage, DnspythonMessageRoundTrips) {
  // Flags 33152 are 0x8180: response, recursion desired and recursion available. The record types
  // cover data that holds names (5, 33, 6) and data that does not (1, 16).
  json::value req = json::parse(R"({"op":"make","id":4242,"flags":33152,
    "question":[["a.b.example.net.",1]],
    "answer":[["a.b.example.net.",5,120,"c.example.net."],["c.example.net.",1,20,"198.51.100.1"],
              ["c.example.net.",1,20,"198.51.100.2"],["c.example.net.",16,20,"\"hello world\" \"x\""],
              ["c.example.net.",33,20,"1 2 443 srv.example.net."]],
    "authority":[["example.net.",6,900,"ns1.example.net. hostmaster.example.net. 1 7200 900 1209600 86400"]],
    "edns":true})");
  json::value made = Oracle(req);
  ASSERT_FALSE(made.as_object().contains("error")) << json::serialize(made);
  std::vector<uint8_t> wire = Unhex(made.at("hex").as_string());
  auto m = Parse(wire);
  ASSERT_TRUE(m.ok()) << m.error().String();
  EXPECT_EQ(m->Head.ID, 4242);
  EXPECT_TRUE(m->Head.Response);
  ASSERT_EQ(m->Answers.size(), 5u);
  EXPECT_EQ(m->Answers[0].Name, "a.b.example.net.");
  // The stored data must be readable on its own, so a pointer that dnspython wrote into the CNAME
  // target has to be expanded by now.
  EXPECT_EQ(NameFromWire(m->Answers[0].Data), "c.example.net.");
  // dnspython keeps an rdataset as a set: the two addresses come in either order.
  std::set<std::vector<uint8_t>> addrs = {m->Answers[1].Data, m->Answers[2].Data};
  EXPECT_EQ(addrs, (std::set<std::vector<uint8_t>>{{198, 51, 100, 1}, {198, 51, 100, 2}}));
  ASSERT_EQ(m->Authorities.size(), 1u);
  auto edns = m->GetEDNS();
  ASSERT_TRUE(edns.has_value());
  EXPECT_EQ(edns->UDPSize, 1232);

  auto again = Pack(*m);
  ASSERT_TRUE(again.ok());
  // What dnspython understands is compared, not the bytes, since two writers may compress the same
  // message differently.
  json::value a = OracleParse(wire);
  json::value b = OracleParse(*again);
  EXPECT_EQ(json::serialize(a), json::serialize(b));
}

TEST(DnsMessage, ExtendedRCodeGoesToTheOptRecordOnly) {
  Message m;
  m.Head.ID = 1;
  m.Head.Response = true;
  m.Head.RecursionDesired = true;
  // 16 is 0x010: the low 4 bits are 0 and the upper 8 bits are 1, so the header alone would show
  // success.
  m.Head.RCode = 16;  // BADVERS
  EXPECT_FALSE(Pack(m).ok());  // no room for it without an OPT record
  // 0x1FFF is 8191, above the 12-bit limit of 4095, so it must fail even with the OPT record that
  // the next line adds.
  m.Head.RCode = 0x1FFF;
  m.SetEDNS(EDNS{});
  EXPECT_FALSE(Pack(m).ok());
  m.Head.RCode = 16;
  auto wire = Pack(m);
  ASSERT_TRUE(wire.ok());
  json::value got = OracleParse(*wire);
  EXPECT_EQ(got.at("rcode").as_int64(), 16);
  EXPECT_EQ(got.at("flags").as_int64(), 0x8100);  // response + RD, nothing else touched
  auto back = Parse(*wire);
  ASSERT_TRUE(back.ok());
  // Parse joins the halves again: 1 from the OPT record shifted up by 4 bits, plus 0 from the
  // header.
  EXPECT_EQ(back->Head.RCode, 16);
  EXPECT_TRUE(back->Head.RecursionDesired);
  EXPECT_FALSE(back->Head.Truncated);
}

TEST(DnsMessage, NamesAndEscapes) {
  // `back` is compared only when `ok` is true. Among the failing texts, \256 is above the largest
  // byte value, \03 lacks its third digit, and 64 letters are one more than a label can hold.
  struct Case {
    std::string text;
    bool ok;
    std::string back;
  } cases[] = {
      {"example.com", true, "example.com."},
      {"example.com.", true, "example.com."},
      {".", true, "."},
      {"a\\.b.c", true, "a\\.b.c."},
      {"a\\032b.c", true, "a\\032b.c."},
      {"a\\256.c", false, ""},
      {"a\\03", false, ""},
      {"a..b", false, ""},
      {"", false, ""},
      {std::string(64, 'x') + ".com", false, ""},
      {std::string(63, 'x') + ".com", true, std::string(63, 'x') + ".com."},
  };
  for (const auto& c : cases) {
    auto w = NameToWire(c.text);
    EXPECT_EQ(w.ok(), c.ok) << c.text;
    if (w.ok()) {
      EXPECT_EQ(NameFromWire(*w), c.back);
    }
  }
  // 4 labels of 63 bytes: 257 bytes of wire form.
  std::string label(63, 'a');
  EXPECT_FALSE(NameToWire(label + "." + label + "." + label + "." + label).ok());
  // The labels of 120 bytes are above the limit of 63, and the whole name would take 264 bytes.
  // BuildQuery must report the bad name itself, before anything is packed.
  EXPECT_FALSE(BuildQuery(1, std::string(120, 'a') + "." + std::string(120, 'b') + "." + std::string(20, 'c'), kTypeA, {}).ok());
  EXPECT_TRUE(NamesEqual("WwW.Example.", "www.example."));
}

// Hostile messages: each must fail cleanly, never loop or read out of bounds.
TEST(DnsMessage, HostileCompressionFails) {
  // ID 1, flags 0x8180, a question count of 1 and three zero counts make 12 bytes. The question's
  // name therefore starts at offset 12 (0x0c), and "c00c" placed there points to itself.
  const std::string header = "000181800001000000000000";  // one question
  struct Case {
    const char* what;
    std::string hex;
  } cases[] = {
      {"pointer to itself", header + "c00c00010001"},
      {"forward pointer", header + "c00e00010001" "01610000"},
      {"pointer past the end", header + "c0ff00010001"},
      {"two pointers in a loop", header + "0161c00e" "c00c" "00010001"},
      {"label type 01", header + "4161" "00010001"},
      {"label past the end", header + "3f61"},
      {"short header", "0001818000"},
      {"question without type", header + "0161" "00"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Parse(Unhex(c.hex)).ok()) << c.what;
    // ParseAnswer tolerates unreadable answer records but not unreadable questions, so it must
    // refuse these as Parse does.
    EXPECT_FALSE(ParseAnswer(Unhex(c.hex)).ok()) << c.what;
  }
  // Forty questions, each one label plus a pointer to the one before: every pointer is valid, but
  // the expansion passes 255 bytes at the 32nd.
  std::vector<uint8_t> msg = Unhex("000181800028000000000000");
  size_t prev = 0;
  for (int i = 0; i < 40; ++i) {
    size_t here = msg.size();
    msg.insert(msg.end(), {7, 'a', 'a', 'a', 'a', 'a', 'a', 'a'});
    if (i == 0) {
      msg.push_back(0);
    } else {
      // A pointer is two set bits and a 14-bit offset. The last question points to offset 543
      // (0x21F), which gives the bytes C2 1F, so the high part of the offset is exercised as well.
      msg.push_back(static_cast<uint8_t>(0xC0 | prev >> 8));
      msg.push_back(static_cast<uint8_t>(prev));
    }
    msg.insert(msg.end(), {0, 1, 0, 1});
    prev = here;
  }
  // Name n takes 8n + 1 bytes when expanded: 249 for the 31st and 257 for the 32nd.
  EXPECT_FALSE(Parse(msg).ok());
  // Byte 5 is the low byte of the question count. The nine questions left over become bytes after
  // the last record, which Parse ignores.
  msg[5] = 31;  // the first 31 questions stay within the limit
  EXPECT_TRUE(Parse(msg).ok());
}

TEST(DnsMessage, PartialAnswerKeepsTheRecordsBeforeABadOne) {
  // Two answers, the second cut short.
  std::string hex = "00018180000100020000000001610000010001" "c00c000100010000003c0004c0000201" "c00c0001";
  // The first answer is complete: a pointer to the question's name, type A, class IN, TTL 60 and
  // 192.0.2.1. The second ends right after its type.
  auto a = ParseAnswer(Unhex(hex));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->answers_complete);
  ASSERT_EQ(a->Answers.size(), 1u);
  EXPECT_EQ(a->Answers[0].Data, (std::vector<uint8_t>{192, 0, 2, 1}));
  // The same bytes fail here, because Parse needs every section complete.
  EXPECT_FALSE(Parse(Unhex(hex)).ok());
}

// An answer belongs to a query only with exactly its one question; the name matches without
// regard to letter case, as servers may echo it changed (0x20 randomisation).
TEST(DnsMessage, AnswersQuestionNeedsExactlyTheOneQuestion) {
  // Used twice in the last case: even an exact repeat of the right question must be refused, as
  // the count has to be one.
  const Question q{"example.com.", kTypeA, kClassINET};
  struct Case {
    const char* what;
    std::vector<Question> questions;
    bool answers;
  } cases[] = {
      {"same question", {q}, true},
      {"name in other case", {{"ExAmPle.COM.", kTypeA, kClassINET}}, true},
      {"other name", {{"example.org.", kTypeA, kClassINET}}, false},
      {"other type", {{"example.com.", kTypeAAAA, kClassINET}}, false},
      {"other class", {{"example.com.", kTypeA, 3}}, false},
      {"no question", {}, false},
      {"a second question", {q, q}, false},
  };
  for (const auto& c : cases) {
    // Through the wire, as a server's answer arrives.
    Message m;
    // AnswersQuestion does not look at this bit; its callers check it themselves.
    m.Head.Response = true;
    m.Questions = c.questions;
    auto wire = Pack(m);
    ASSERT_TRUE(wire.ok()) << c.what;
    auto a = ParseAnswer(*wire);
    ASSERT_TRUE(a.ok()) << c.what;
    EXPECT_EQ(AnswersQuestion(*a, "example.com.", kTypeA), c.answers) << c.what;
  }
}

}  // namespace
}  // namespace kh::app::dns
