// The "streamSettings" record, the transport and security registries and Dial's routing by
// network and transport name.
#include "core/transport/internet/stream_settings.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <mutex>

#include "core/common/log/log.h"
#include "core/common/testing/run.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/security.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/tcp/config.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/security_layer.h"

namespace kh::transport::internet {
namespace {

// Settings of the stand-in modules below: a text and nothing else.
struct OpaqueSettings final : core::TypedSettings {
  KH_SETTINGS_TYPE("test.OpaqueSettings");
  // Explicit, so a plain string does not turn into settings by accident; the text lets a test
  // recognise which object reached a callback.
  explicit OpaqueSettings(std::string t) : text(std::move(t)) {}
  std::string text;
};

void RegisterModules() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Other tests of this program may have registered some of them already.
    (void)RegisterTransport();
    (void)RegisterStreamSettingsConfig();
    (void)tls::RegisterTlsSecurity();
    (void)tcp::RegisterTcpTransport();
    // A stand-in module for a transport that REALITY does not support.
    ASSERT_TRUE(RegisterTransportSettingsBuilder("hysteria", [](const boost::json::value&) -> Result<core::TypedMessage> {
                  return core::TypedMessage(std::make_shared<const OpaqueSettings>("7"));
                }).ok());
  });
}

class StreamSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterModules(); }
};

// Decodes and builds a "streamSettings" text the way the loader does.
Result<MemoryStreamConfigPtr> Build(std::string_view text) {
  // Yields the record type registered by RegisterStreamSettingsConfig, so the tests go through the
  // loader's factory instead of naming the class.
  auto rec = conf::NewStreamSettings();
  if (!rec) return rec.error();
  conf::Decoder d;
  // Malformed JSON makes parse throw, so a typing mistake in a test document shows up as an
  // exception and not as an error Result.
  auto doc = boost::json::parse(text);
  // A Decode error is returned without extra wrapping, which lets the tables below compare the
  // texts of both stages exactly.
  KH_TRY((*rec)->Decode(d, doc));
  auto built = (*rec)->Build();
  if (!built) return built.error();
  return ToMemoryStreamConfig(*built);
}

// A document that builds against expectation yields "(built)", so the comparison fails with a
// readable value instead of reading an error that does not exist.
std::string ErrorText(std::string_view text) {
  auto r = Build(text);
  return r ? "(built)" : r.error().String();
}

// Runs name resolution through the complete record. "ws" shows two stages at once: the alias
// becomes "websocket", then Build stops because no builder is registered under that name, so the
// error carries the resolved name. "Carrier-Pigeon" fails earlier and keeps its own spelling. The
// number 5 is refused in Decode, which explains its "json:" prefix where the other errors have
// "infra/conf:".
TEST_F(StreamSettingsTest, NetworkNamesAndErrors) {
  struct Case {
    const char* doc;
    const char* want;  // the protocol name, or the error text
  } cases[] = {
      {R"({})", "tcp"},
      {R"({"network": "raw"})", "tcp"},
      {R"({"Network": "TCP"})", "tcp"},
      {R"({"network": ""})", "tcp"},
      {R"({"network": "ws"})", "infra/conf: transport \"websocket\" is not implemented yet"},
      {R"({"network": "WebSocket"})", "infra/conf: transport \"websocket\" is not implemented yet"},
      {R"({"network": "grpc"})", "infra/conf: transport \"grpc\" is not implemented yet"},
      {R"({"network": "httpupgrade"})", "infra/conf: transport \"httpupgrade\" is not implemented yet"},
      {R"({"network": "xhttp"})", "infra/conf: transport \"splithttp\" is not implemented yet"},
      {R"({"network": "splithttp"})", "infra/conf: transport \"splithttp\" is not implemented yet"},
      {R"({"network": "kcp"})", "infra/conf: transport \"mkcp\" is not implemented yet"},
      {R"({"network": "mkcp"})", "infra/conf: transport \"mkcp\" is not implemented yet"},
      {R"({"network": "h2"})",
       "infra/conf: The feature HTTP transport (without header padding, etc.) has been removed and migrated to XHTTP "
       "stream-one H2 & H3. Please update your config(s) according to release note and documentation."},
      {R"({"network": "http"})",
       "infra/conf: The feature HTTP transport (without header padding, etc.) has been removed and migrated to XHTTP "
       "stream-one H2 & H3. Please update your config(s) according to release note and documentation."},
      {R"({"network": "quic"})",
       "infra/conf: The feature QUIC transport (without web service, etc.) has been removed and migrated to XHTTP "
       "stream-one H3. Please update your config(s) according to release note and documentation."},
      {R"({"network": "Carrier-Pigeon"})", "infra/conf: Config: unknown transport protocol: Carrier-Pigeon"},
      {R"({"network": 5})", "json: cannot unmarshal number 5 into field network of type string"},
  };
  for (const auto& c : cases) {
    // One string serves both outcomes, so a row that fails where a name was expected prints the
    // error text. EXPECT lets the remaining rows run, and the document is appended to identify the
    // row.
    auto r = Build(c.doc);
    std::string got = r ? (*r)->ProtocolName : r.error().String();
    EXPECT_EQ(got, c.want) << c.doc;
  }
}

// Captures the log lines of a test.
struct Capture : log::Handler {
  // Guards `lines` against messages handled on several threads at once. The test reads `lines`
  // without it, after the handler has been unregistered.
  std::mutex mu;
  std::vector<std::string> lines;
  void Handle(std::unique_ptr<log::Message> m) override {
    std::lock_guard lock(mu);
    // Stores the rendered text because the message is owned by the parameter and is gone when
    // Handle returns.
    lines.push_back(m->String());
  }
};

// Calls TransportProtocol directly, since the warning belongs to name resolution and needs no
// record. The call order fixes the expected order of lines: WebSocket first, gRPC second.
TEST_F(StreamSettingsTest, DeprecatedTransportsWarn) {
  auto capture = std::make_shared<Capture>();
  log::RegisterHandler(capture);
  (void)TransportProtocol("ws");
  (void)TransportProtocol("grpc");
  // Unregistered before the checks, so that later logging in the process is not sent to this
  // capture.
  log::UnregisterHandler(capture.get());
  // Fatal on purpose, because the checks below index the first two lines.
  ASSERT_EQ(capture->lines.size(), 2u);
  // Searches for the sentence instead of comparing the whole line, so the test does not depend on
  // what the logger puts around it.
  EXPECT_NE(capture->lines[0].find("The feature WebSocket transport (with ALPN http/1.1, etc.) is deprecated, not recommended "
                                   "for using and might be removed. Please migrate to XHTTP H2 & H3 as soon as possible."),
            std::string::npos)
      << capture->lines[0];
  EXPECT_NE(capture->lines[1].find("The feature gRPC transport (with unnecessary costs, etc.) is deprecated, not recommended "
                                   "for using and might be removed. Please migrate to XHTTP stream-up H2 as soon as possible."),
            std::string::npos)
      << capture->lines[1];
}

TEST_F(StreamSettingsTest, SecurityNamesAndErrors) {
  struct Case {
    const char* doc;
    const char* want;  // the security type, or the error text
  } cases[] = {
      {R"({})", ""},
      {R"({"security": "none"})", ""},
      {R"({"security": ""})", ""},
      {R"({"security": "TLS"})", "tls"},
      {R"({"security": "tls", "tlsSettings": {"serverName": "example.com"}})", "tls"},
      {R"({"security": "reality"})", "infra/conf: REALITY: Empty \"realitySettings\"."},
      {R"({"security": "reality", "realitySettings": {"publicKey": "x"}})",
       "infra/conf: security \"reality\" is not implemented yet"},
      {R"({"network": "hysteria", "security": "reality", "realitySettings": {}})",
       "infra/conf: REALITY only supports RAW, XHTTP and gRPC for now."},
      {R"({"security": "kyte"})",
       "infra/conf: The feature Legacy KYTE has been removed and migrated to kyte-dovn-vision with TLS or REALITY. "
       "Please update your config(s) according to release note and documentation."},
      {R"({"security": "Xtls"})", "infra/conf: Unknown security \"Xtls\"."},
  };
  for (const auto& c : cases) {
    auto r = Build(c.doc);
    // For a successful build this is the normalised type: "TLS" is stored as "tls", and "none"
    // leaves the field empty.
    std::string got = r ? (*r)->SecurityType : r.error().String();
    EXPECT_EQ(got, c.want) << c.doc;
  }
  // "tls" without "tlsSettings" builds from an empty object.
  auto r = Build(R"({"security": "tls"})");
  ASSERT_TRUE(r.ok());
  // The static_cast that follows dereferences this pointer, so a null one has to end the test
  // here.
  ASSERT_TRUE((*r)->SecuritySettings);
  EXPECT_EQ(static_cast<const tls::Config*>((*r)->SecuritySettings.get())->ServerName, "");
  r = Build(R"({"security": "tls", "tlsSettings": {"serverName": "example.com", "alpn": ["h2"]}})");
  ASSERT_TRUE(r.ok());
  // Points into the settings held by `r`, so it must not be used after `r` is assigned again.
  const auto* t = static_cast<const tls::Config*>((*r)->SecuritySettings.get());
  EXPECT_EQ(t->ServerName, "example.com");
  EXPECT_EQ(t->NextProtocol, (std::vector<std::string>{"h2"}));
}

TEST_F(StreamSettingsTest, SubObjectBuildErrorsAreWrapped) {
  // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
  // test without scanning the string.
  auto starts = [](const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; };
  // Only the wrapper is compared, because the text after " > " belongs to the TLS module.
  std::string e = ErrorText(R"({"security": "tls", "tlsSettings": {"fingerprint": "no-such-browser"}})");
  EXPECT_TRUE(starts(e, "infra/conf: Failed to build TLS config. > ")) << e;
  // No "network" is given, so "tcp" is selected and its object is built under the name "RAW". The
  // second check makes sure the module's own reason survives the wrapping.
  e = ErrorText(R"({"rawSettings": {"header": {"type": "http", "request": {"headers": {"Host": ""}}}}})");
  EXPECT_TRUE(starts(e, "infra/conf: Failed to build RAW config. > ")) << e;
  EXPECT_NE(e.find("empty HTTP header value: Host"), std::string::npos) << e;
  // The two socket option errors are compared in full: the wrapper from Build, then the cause with
  // its own component prefix.
  e = ErrorText(R"({"sockopt": {"domainStrategy": "UseIPv5"}})");
  EXPECT_EQ(e, "infra/conf: Failed to build sockopt. > transport/internet: unsupported domain strategy: UseIPv5");
  e = ErrorText(R"({"sockopt": {"tcpFastOpen": "yes"}})");
  EXPECT_EQ(e, "infra/conf: Failed to build sockopt. > transport/internet: tcpFastOpen: only boolean and integer value is acceptable");
  // Loading and building a mask share the same wrapper text, so this prefix holds whichever of the
  // two steps refuses the entry.
  e = ErrorText(R"({"finalmask": {"tcp": [{"type": "fragment"}]}})");
  EXPECT_TRUE(starts(e, "infra/conf: failed to build mask with type fragment > ")) << e;
}

TEST_F(StreamSettingsTest, TransportObjects) {
  // "rawSettings" wins over "tcpSettings".
  auto r = Build(R"({"tcpSettings": {"header": {"type": "http"}}, "rawSettings": {}})");
  ASSERT_TRUE(r.ok()) << r.error().String();
  ASSERT_TRUE((*r)->ProtocolSettings);
  // "tcpSettings" comes first in the document and asks for a header. No header in the result
  // proves that the lookup table decides, not the order of keys in the JSON.
  EXPECT_FALSE(static_cast<const tcp::Config*>((*r)->ProtocolSettings.get())->HeaderSettings);
  r = Build(R"({"network": "tcp", "tcpSettings": {"header": {"type": "http"}, "acceptProxyProtocol": true}})");
  ASSERT_TRUE(r.ok()) << r.error().String();
  // Borrowed from the configuration in `r`; valid until the next assignment to `r` below.
  const auto* c = static_cast<const tcp::Config*>((*r)->ProtocolSettings.get());
  EXPECT_TRUE(c->HeaderSettings);
  EXPECT_TRUE(c->AcceptProxyProtocol);
  // No object: the transport's default settings.
  r = Build(R"({})");
  ASSERT_TRUE(r.ok());
  // A non-null pointer shows that the registered creator supplied the defaults, since without one
  // the field would have stayed null.
  ASSERT_TRUE((*r)->ProtocolSettings);
  EXPECT_FALSE(static_cast<const tcp::Config*>((*r)->ProtocolSettings.get())->HeaderSettings);
  // Objects of transports that are not selected and not built here are left alone.
  r = Build(R"({"network": "raw", "wsSettings": {"path": "/x"}, "grpcSettings": {"serviceName": "s"}})");
  EXPECT_TRUE(r.ok()) << r.error().String();
  // The alternative endpoint.
  r = Build(R"({"address": "alt.example", "port": 8443})");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Destination);
  // The "tcp:" part comes from Build, which makes the alternative endpoint a TCP destination
  // whatever transport is selected.
  EXPECT_EQ((*r)->Destination->String(), "tcp:alt.example:8443");
}

// Gives each key a value that differs from its neighbours, such as 15 and 30 for the two
// keep-alive times, so that fields assigned crosswise would be noticed.
TEST_F(StreamSettingsTest, SockoptEveryKey) {
  auto r = Build(R"({"sockopt": {
      "mark": 255, "tcpFastOpen": true, "tproxy": "Redirect", "acceptProxyProtocol": true,
      "domainStrategy": "ForceIPv6v4", "dialerProxy": "chain", "tcpKeepAliveInterval": 15,
      "tcpKeepAliveIdle": 30, "tcpCongestion": "bbr", "tcpWindowClamp": 600, "tcpMaxSeg": 1400,
      "penetrate": true, "tcpUserTimeout": 10000, "v6only": true, "interface": "eth0", "tcpMptcp": true,
      "customSockopt": [{"system": "linux", "network": "tcp", "level": "6", "opt": "13", "value": "1", "type": "int"}],
      "addressPortStrategy": "TxtPortAndAddress",
      "happyEyeballs": {"prioritizeIPv6": true, "tryDelayMs": 250, "interleave": 2, "maxConcurrentTry": 3},
      "trustedXForwardedFor": ["CF-Connecting-IP"]}})");
  ASSERT_TRUE(r.ok()) << r.error().String();
  ASSERT_TRUE((*r)->SocketSettings);
  // The reference stays valid because `r` keeps the configuration alive until it is assigned again
  // at the end of the test.
  const SocketConfig& s = *(*r)->SocketSettings;
  EXPECT_EQ(s.Mark, 255);
  // The boolean form of "tcpFastOpen" is converted to a number: true is stored as 256.
  EXPECT_EQ(s.Tfo, 256);
  EXPECT_EQ(s.Tproxy, TProxyMode::Redirect);
  EXPECT_TRUE(s.AcceptProxyProtocol);
  // The digits give the order of address families, so "ForceIPv6v4" becomes FORCE_IP64.
  EXPECT_EQ(s.DomainStrategy, DomainStrategy::FORCE_IP64);
  EXPECT_EQ(s.DialerProxy, "chain");
  EXPECT_EQ(s.TcpKeepAliveInterval, 15);
  EXPECT_EQ(s.TcpKeepAliveIdle, 30);
  EXPECT_EQ(s.TcpCongestion, "bbr");
  EXPECT_EQ(s.TcpWindowClamp, 600);
  EXPECT_EQ(s.TcpMaxSeg, 1400);
  EXPECT_TRUE(s.Penetrate);
  EXPECT_EQ(s.TcpUserTimeout, 10000);
  EXPECT_TRUE(s.V6Only);
  EXPECT_EQ(s.Interface, "eth0");
  EXPECT_TRUE(s.TcpMptcp);
  ASSERT_EQ(s.CustomSockopt.size(), 1u);
  EXPECT_EQ(s.CustomSockopt[0].System, "linux");
  EXPECT_EQ(s.CustomSockopt[0].Network, "tcp");
  // Level, option and value remain text in the built settings; here "6", "13" and "1" are compared
  // as strings even though the entry's type is "int".
  EXPECT_EQ(s.CustomSockopt[0].Level, "6");
  EXPECT_EQ(s.CustomSockopt[0].Opt, "13");
  EXPECT_EQ(s.CustomSockopt[0].Value, "1");
  EXPECT_EQ(s.CustomSockopt[0].Type, "int");
  EXPECT_EQ(s.AddressPortStrategy, AddressPortStrategy::TxtPortAndAddress);
  EXPECT_TRUE(s.HappyEyeballs.PrioritizeIpv6);
  EXPECT_EQ(s.HappyEyeballs.TryDelayMs, 250u);
  EXPECT_EQ(s.HappyEyeballs.Interleave, 2u);
  EXPECT_EQ(s.HappyEyeballs.MaxConcurrentTry, 3u);
  EXPECT_EQ(s.TrustedXForwardedFor, (std::vector<std::string>{"CF-Connecting-IP"}));

  // No "sockopt": no socket settings at all.
  r = Build(R"({"network": "raw"})");
  ASSERT_TRUE(r.ok());
  // The pointer itself is null, so code that reads socket settings has to test it first.
  EXPECT_FALSE((*r)->SocketSettings);
}

TEST_F(StreamSettingsTest, RecordInterface) {
  auto rec = conf::NewStreamSettings();
  ASSERT_TRUE(rec.ok());
  conf::Decoder d;
  // The capital D in "DialerProxy" checks that the tag is found whatever the case of the key.
  auto doc = boost::json::parse(R"({"security": "TLS", "sockopt": {"DialerProxy": "first", "interface": "eth0"}})");
  ASSERT_TRUE((*rec)->Decode(d, doc).ok());
  // Read before Build, as the loader may do; "TLS" is already lower-cased at this point.
  EXPECT_EQ((*rec)->SecurityName(), "tls");
  EXPECT_EQ((*rec)->DialerProxy(), "first");
  (*rec)->SetDialerProxy("second");
  EXPECT_EQ((*rec)->DialerProxy(), "second");
  auto built = (*rec)->Build();
  ASSERT_TRUE(built.ok());
  auto m = ToMemoryStreamConfig(*built);
  ASSERT_TRUE(m.ok());
  // Build first takes "first" from the JSON and then writes the override over it. The interface
  // name checked next shows that the override changes one field and leaves the other options in
  // place.
  EXPECT_EQ((*m)->SocketSettings->DialerProxy, "second");
  EXPECT_EQ((*m)->SocketSettings->Interface, "eth0");

  // SetDialerProxy creates the socket settings when there are none.
  auto plain = conf::NewStreamSettings();
  auto empty = boost::json::parse(R"({"security": "none"})");
  ASSERT_TRUE((*plain)->Decode(d, empty).ok());
  // "none" is reported as the empty string, the same as an absent "security".
  EXPECT_EQ((*plain)->SecurityName(), "");
  EXPECT_EQ((*plain)->DialerProxy(), "");
  (*plain)->SetDialerProxy("chain");
  // The built message is a temporary that ends with this statement; `m2` holds its own shared
  // pointer to the settings, so the checks below can still read them.
  auto m2 = ToMemoryStreamConfig(*(*plain)->Build());
  ASSERT_TRUE(m2.ok());
  ASSERT_TRUE((*m2)->SocketSettings);
  EXPECT_EQ((*m2)->SocketSettings->DialerProxy, "chain");
}

// A security layer that records its call and returns the stream unchanged.
struct SeenBySecurity {
  // Counts the calls, so the test can tell one handshake from none or several.
  int calls = 0;
  std::string settings;
  std::string dest;
};

// A stream without any I/O: reads report end of file and writes succeed at once. What matters is
// the flag, which close() sets and destruction does not, so the test can tell an explicit close
// from a stream that merely went out of scope. The flag belongs to the test and must outlive the
// stream.
class NullStream final : public stream::Stream {
 public:
  explicit NullStream(bool* closed) : closed_(closed) {}
  Task<Result<size_t>> read_some(stream::MutableBuffers) override { co_return ErrEOF(); }
  Task<Result<void>> write(stream::ConstBuffers) override { co_return Ok(); }
  void close() override { *closed_ = true; }
  Executor get_executor() override { return {}; }

 private:
  bool* closed_;
};

TEST_F(StreamSettingsTest, SecurityRegistry) {
  // Static because the registered callback stays in the registry after this test has returned; a
  // local variable would leave it with a dangling reference.
  static SeenBySecurity seen;
  ASSERT_TRUE(RegisterSecurityClient("test-layer", [](stream::StreamPtr conn, core::TypedMessage settings,
                                                      Context, net::Destination dest) -> Task<Result<stream::StreamPtr>> {
                seen.calls++;
                seen.settings = core::SettingsAs<OpaqueSettings>(settings)->text;
                seen.dest = dest.String();
                co_return conn;
              }).ok());
  // The name is already taken, so the registration fails and the null function is never stored.
  auto again = RegisterSecurityClient("test-layer", nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().String(), "transport/internet: security layer test-layer already registered");

  bool closed = false;
  auto dest = net::TCPDestination(net::ParseAddress("example.com"), 443);
  auto settings = std::make_shared<const OpaqueSettings>("opaque");
  // Remembers the address of the stream, since ownership moves into SecureClient; comparing it
  // with the result shows that the very same object came back.
  stream::Stream* raw = nullptr;
  // The coroutine reaches the locals through the closure's reference captures. The closure is a
  // temporary that lives to the end of this full expression, and RunTask has delivered the result
  // by then, so the captures hold for the whole run.
  auto out = testing::RunTask([&]() -> Task<Result<stream::StreamPtr>> {
    stream::StreamPtr conn = std::make_unique<NullStream>(&closed);
    raw = conn.get();
    co_return co_await SecureClient(std::move(conn), "test-layer", settings, Context(), dest);
  }());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->get(), raw);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.settings, "opaque");
  EXPECT_EQ(seen.dest, "tcp:example.com:443");

  // No layer: the stream passes through untouched.
  out = testing::RunTask([&]() -> Task<Result<stream::StreamPtr>> {
    stream::StreamPtr conn = std::make_unique<NullStream>(&closed);
    raw = conn.get();
    co_return co_await SecureClient(std::move(conn), "", nullptr, Context(), dest);
  }());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->get(), raw);
  // Still false although assigning to `out` destroyed the stream of the first part: only close()
  // sets the flag.
  EXPECT_FALSE(closed);

  // A layer no module registered: an error, and the connection is closed.
  out = testing::RunTask([&]() -> Task<Result<stream::StreamPtr>> {
    stream::StreamPtr conn = std::make_unique<NullStream>(&closed);
    co_return co_await SecureClient(std::move(conn), "reality", nullptr, Context(), dest);
  }());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().String(), "transport/internet: security layer \"reality\" is not implemented yet");
  // With the stream moved into SecureClient, the caller has nothing left to close on failure. The
  // flag proves that close() was really called before the error came back.
  EXPECT_TRUE(closed);
}

TEST_F(StreamSettingsTest, TransportRegistryAndDialRouting) {
  // RegisterTcpTransport has already claimed "tcp" in the fixture, so this fails by name and the
  // null dialer does not replace the working one.
  auto dup = RegisterTransportDialer("tcp", nullptr);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().String(), "transport/internet: tcp dialer already registered");
  EXPECT_EQ(dup.error().severity(), Severity::Error);
  auto dup_creator = RegisterProtocolConfigCreator("tcp", nullptr);
  EXPECT_EQ(dup_creator.error().String(), "transport/internet: protocol tcp is already registered");
  // An unknown name is an error of the lookup itself; no creator is called.
  EXPECT_EQ(CreateTransportConfig("pigeon").error().String(), "transport/internet: unknown transport protocol: pigeon");
  EXPECT_TRUE(CreateTransportConfig("tcp").ok());

  auto settings = std::make_shared<MemoryStreamConfig>();
  // A valid transport name for which no dialer is registered in this program. Dial fails at the
  // lookup, so no connection to port 9 is attempted.
  settings->ProtocolName = "mkcp";
  auto dest = net::TCPDestination(net::LocalHostIP, 9);
  auto r = testing::RunTask(Dial(Context(), dest, settings));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "transport/internet: mkcp dialer not registered");
  // A Unix destination matches neither the TCP nor the UDP branch, so the error names the network
  // and the transport in `settings` is not looked at.
  r = testing::RunTask(Dial(Context(), net::UnixDestination(net::ParseAddress("/tmp/x")), settings));
  EXPECT_EQ(r.error().String(), "transport/internet: unknown network unix");
}

}  // namespace
}  // namespace kh::transport::internet
