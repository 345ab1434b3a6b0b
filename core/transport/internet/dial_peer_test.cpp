// End to end: stream settings built from a document with "security": "tls", dialed through
// Dial (raw TCP transport, system dialer, the registered TLS layer) against openssl s_server.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <thread>

#include "core/common/testing/run.h"
#include "core/infra/conf/registry.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/stream_settings.h"
#include "core/transport/internet/tcp/config.h"
#include "core/transport/internet/tls/security_layer.h"
#include "core/transport/internet/tls/testing/pki.h"
#include "core/transport/internet/tls/testing/process.h"

namespace kh::transport::internet {
namespace {

namespace asio = boost::asio;

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The document's "streamSettings": raw TCP, TLS for leaf.test trusting the test root (given
// inline, line by line).
std::string Document(const std::string& root_pem) {
  boost::json::array lines;
  // Splits at newlines and leaves them out. For "a\nb\n" the lines are "a" and "b": after "b" the
  // start equals the size, so the final newline adds no empty entry. A last line without a newline
  // is taken up to the end of the text.
  for (size_t start = 0; start < root_pem.size();) {
    size_t nl = root_pem.find('\n', start);
    if (nl == std::string::npos) nl = root_pem.size();
    lines.emplace_back(root_pem.substr(start, nl - start));
    start = nl + 1;
  }
  boost::json::object cert{{"certificate", lines}};
  boost::json::object tls{{"serverName", "leaf.test"}, {"certificates", boost::json::array{cert}}};
  boost::json::object doc{{"network", "raw"}, {"security", "tls"}, {"tlsSettings", tls}};
  return boost::json::serialize(doc);
}

TEST(DialPeer, DocumentTlsSettingsAgainstOpenSslServer) {
  if (!tls::testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  const auto& pki = tls::testing::ScriptPki::Get();
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(RegisterTransport().ok());
  ASSERT_TRUE(RegisterStreamSettingsConfig().ok());
  ASSERT_TRUE(tls::RegisterTlsSecurity().ok());
  ASSERT_TRUE(tcp::RegisterTcpTransport().ok());

  auto rec = conf::NewStreamSettings();
  ASSERT_TRUE(rec.ok());
  conf::Decoder d;
  auto doc = boost::json::parse(Document(ReadText(pki.Path("root.pem"))));
  ASSERT_TRUE((*rec)->Decode(d, doc).ok());
  auto built = (*rec)->Build();
  ASSERT_TRUE(built.ok()) << built.error().String();
  // The settings reach Dial by way of decoding, building and conversion, so a fault in one of
  // these steps shows up here too.
  auto settings = ToMemoryStreamConfig(*built);
  ASSERT_TRUE(settings.ok());
  ASSERT_EQ((*settings)->SecurityType, "tls");

  uint16_t port = tls::testing::FreePort();
  // The server sends the intermediate certificate along, because the client trusts only the root
  // and needs it to complete the chain. It takes one connection and then exits, and it answers a
  // line with its characters reversed.
  tls::testing::Process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                pki.Path("leaf.pem"), "-key", pki.Path("leaf.key"), "-cert_chain", pki.Path("inter.pem"),
                                "-naccept", "1", "-rev"});
  // s_server prints this word once it listens; dialing earlier could be refused.
  ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.output();

  // Errors are returned as the reply text, so a failed dial, write or read ends up in the message
  // of the final check.
  std::string reply = testing::RunTask([&]() -> Task<std::string> {
    auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), port);
    auto conn = co_await Dial(Context(), dest, *settings);
    if (!conn) co_return conn.error().String();
    // The temporary string lives until the end of the full expression, and so until the awaited
    // write has finished.
    auto w = co_await (*conn)->write(asio::buffer(std::string("keelhaven\n")));
    if (!w) co_return w.error().String();
    std::string got;
    char buf[256];
    // "nevahleek" is "keelhaven" reversed. The reply may arrive in pieces, so the text is
    // collected and searched after each read.
    while (got.find("nevahleek") == std::string::npos) {
      auto n = co_await (*conn)->read_some(asio::buffer(buf));
      if (!n) co_return n.error().String();
      got.append(buf, *n);
    }
    (*conn)->close();
    co_return got;
  }());
  EXPECT_NE(reply.find("nevahleek"), std::string::npos) << reply << "\n" << server.output();
}

}  // namespace
}  // namespace kh::transport::internet
