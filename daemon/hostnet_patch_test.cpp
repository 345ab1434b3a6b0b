// The patched document as the core's own loader reads it: in whatever letter case the document
// writes its keys, every outbound keeps its security layer and socket settings and gains the
// egress interface and the daemon's mark.
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/core/registry.h"
#include "core/infra/conf/handler.h"
#include "core/main/register.h"
#include "core/transport/internet/stream_config.h"
#include "daemon/hostnet.h"
#include "daemon/json_text.h"
#include "daemon/protocol.h"

namespace kh::daemon {
namespace {

// The socket and security settings the loader builds for each outbound of the patched `doc`.
struct Built {
  std::string security;
  std::string interface;
  int32_t mark = 0;
  int32_t tfo = 0;
};

std::vector<Built> LoadPatched(std::string_view doc) {
  auto tree = ParseJson(doc, kMaxJsonDepth);
  EXPECT_TRUE(tree.ok()) << tree.error().String();
  if (!tree.ok()) return {};
  injectSockoptInterface(*tree, "eth9");
  auto text = MarshalSorted(*tree);
  EXPECT_TRUE(text.ok());
  auto config = core::LoadConfig("json", *text);
  EXPECT_TRUE(config.ok()) << config.error().String() << "\n" << *text;
  if (!config.ok()) return {};
  std::vector<Built> out;
  for (const auto& outbound : config->Outbound) {
    Built b;
    auto sender = std::dynamic_pointer_cast<const conf::SenderConfig>(outbound->SenderSettings);
    auto stream = sender ? std::dynamic_pointer_cast<const transport::internet::StreamConfig>(sender->StreamSettings) : nullptr;
    if (stream && stream->Settings) {
      b.security = stream->Settings->SecurityType;
      if (const auto& so = stream->Settings->SocketSettings) {
        b.interface = so->Interface;
        b.mark = so->Mark;
        b.tfo = so->Tfo;
      }
    }
    out.push_back(b);
  }
  return out;
}

constexpr std::string_view kVless = R"("protocol": "vless", "settings": {"vnext": [{"address": "10.202.0.10", "port": 443,
    "users": [{"id": "27848e39-4a1b-4f3d-9c66-5e500b4d7a11", "encryption": "none"}]}]})";

TEST(PatchedDocument, KeepsSecurityAndSocketSettingsInEveryLetterCase) {
  ASSERT_TRUE(RegisterCoreModules().ok());
  const struct {
    std::string outbounds, stream, sockopt;
  } spellings[] = {
      {"outbounds", "streamSettings", "sockopt"},
      {"Outbounds", "StreamSettings", "Sockopt"},
      {"OUTBOUNDS", "STREAMSETTINGS", "SOCKOPT"},
      {"outbounds", "\u017ftreamSettings", "\u017fockopt"},  // LONG S folds to s
  };
  for (const auto& s : spellings) {
    const std::string doc = "{\"" + s.outbounds + "\": [{" + std::string(kVless) + ", \"" + s.stream +
                            R"(": {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "vless.example.test"}, ")" +
                            s.sockopt + R"(": {"tcpFastOpen": true}}}, {"protocol": "freedom"}]})";
    SCOPED_TRACE(doc);
    auto built = LoadPatched(doc);
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0].security, "tls");
    EXPECT_EQ(built[0].tfo, 256);  // the document's own socket setting survived
    for (const auto& b : built) {
      EXPECT_EQ(b.interface, "eth9");
      EXPECT_EQ(b.mark, static_cast<int32_t>(kCoreMark));
    }
  }
}

}  // namespace
}  // namespace kh::daemon
