/*
 * Runs the fake-DNS sniffers against a small in-memory engine, so each outcome depends only on the
 * target address and the payload. A table walks the combined sniffer through known, forgotten,
 * foreign and non-IP targets. Separate tests check how its fallback result matches protocol names
 * and how a composite result splits domain and protocol.
 */
#include "core/app/dispatcher/sniff/fakedns.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/common/session/context.h"

namespace kh::sniff {
namespace {

// A pool of 198.18.0.0/24 where 198.18.0.1 was handed out for "known.example".
class Pool final : public FakeDNSEngine {
 public:
  std::string GetDomainFromFakeDNS(const net::Address& a) const override {
    return a == net::ParseAddress("198.18.0.1") ? "known.example" : "";
  }
  bool IsIPInIPPool(const net::Address& a) const override {
    return a.IsIPv4() && a.IP()[0] == 198 && a.IP()[1] == 18 && a.IP()[2] == 0;
  }
};

// The span does not own its bytes; the callers pass string literals, which outlive it.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SniffFakeDNS, MetadataAndThenOthers) {
  const Pool pool;
  const Context ctx;
  // The port in the Host header must not show up in the sniffed domain, which is expected to be
  // plain content.example.
  const std::string_view http = "GET / HTTP/1.1\r\nHost: content.example:8080\r\n\r\n";
  struct Case {
    const char* what;
    net::Destination target;
    std::string_view payload;
    std::string_view protocol;  // empty: no-clue
    std::string_view domain = {};
  } cases[] = {
      {"known address", net::TCPDestination(net::ParseAddress("198.18.0.1"), 443), "", "fakedns",
       "known.example"},
      {"known address over UDP", net::UDPDestination(net::ParseAddress("198.18.0.1"), 443), http,
       "fakedns", "known.example"},
      {"in pool, forgotten, HTTP payload", net::TCPDestination(net::ParseAddress("198.18.0.9"), 80),
       http, "fakedns+others", "content.example"},
      {"in pool, forgotten, unknown payload",
       net::TCPDestination(net::ParseAddress("198.18.0.9"), 80), "\x01\x02\x03 nothing known", ""},
      {"outside the pool", net::TCPDestination(net::ParseAddress("10.0.0.1"), 80), http, ""},
      {"not TCP or UDP", net::UnixDestination(net::ParseAddress("/run/x")), http, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = SniffFakeDNSThenOthers(ctx, pool, c.target, Bytes(c.payload));
    if (c.protocol.empty()) {
      ASSERT_FALSE(r.ok());
      // Checks the kind of error, so a need-more-data answer would fail the case too.
      EXPECT_TRUE(IsNoClue(r.error())) << r.error().String();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().String();
    EXPECT_EQ((*r)->Protocol(), c.protocol);
    EXPECT_EQ((*r)->Domain(), c.domain);
  }
}

TEST(SniffFakeDNS, ThenOthersResultMatchesByContentProtocol) {
  const Pool pool;
  auto r = SniffFakeDNSThenOthers(Context(), pool,
                                  net::TCPDestination(net::ParseAddress("198.18.0.7"), 80),
                                  Bytes("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"));
  ASSERT_TRUE(r.ok());
  // The outcome holds a pointer to the base type, so the cast proves that the fallback path made
  // the result. The pointer stays valid only while r lives.
  auto* others = dynamic_cast<const DNSThenOthersSniffResult*>(r->get());
  ASSERT_NE(others, nullptr);
  EXPECT_EQ(others->ContentProtocol(), "http1");
  // The accepted names begin with the content protocol "http1"; the shorter "http" does not and is
  // refused.
  EXPECT_TRUE(others->IsProtoSubsetOf("http1"));
  EXPECT_TRUE(others->IsProtoSubsetOf("http1.1"));
  EXPECT_FALSE(others->IsProtoSubsetOf("http"));
  EXPECT_FALSE(others->IsProtoSubsetOf("tls"));
}

TEST(SniffFakeDNS, CompositeTakesDomainFromMetadata) {
  // The metadata result comes first and supplies the domain, the content result second and
  // supplies the protocol.
  CompositeResult c(ContentResult("fakedns", "meta.example"), ContentResult("tls", "tls.example"));
  EXPECT_EQ(c.Protocol(), "tls");
  EXPECT_EQ(c.Domain(), "meta.example");
  EXPECT_EQ(c.ProtocolForDomainResult(), "fakedns");
}

}  // namespace
}  // namespace kh::sniff
