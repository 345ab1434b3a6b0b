/*
 * Loads whole documents through the public entry points and checks either the error text or the
 * Config that comes out. ErrorOf and Loaded are the usual ways in; As and NameOf look inside the
 * resulting settings. Which sections and protocols exist depends on the registries, so tests
 * register test records through scoped helpers, and a case about an unregistered module simply
 * leaves its record out. Registries, environment variables and core creators are shared by the
 * whole process, so checks on App have to allow for what other tests have registered.
 */
#include "core/infra/conf/loader.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/app/log/config.h"
#include "core/app/policy/config.h"
#include "core/app/log/logger.h"
#include "core/common/log/capture.h"
#include "core/common/platform/confine.h"
#include "core/core/registry.h"
#include "core/infra/conf/handler.h"
#include "core/infra/conf/testing.h"

namespace kh::conf {
namespace {

using testing::ScopedRecords;
using testing::ScopedStreamSettings;
using testing::TestSettings;
using testing::TestStreamSettings;

// Gives a fixed marker on success, so a case that unexpectedly loads shows up as a readable
// mismatch instead of a call of error() on a good result.
std::string ErrorOf(std::string_view doc) {
  auto r = LoadJsonLenient(doc);
  return r.ok() ? "<loaded>" : r.error().String();
}

// Reports a failed load but lets the test go on with an empty Config, so a caller that indexes
// into it should assert the size first.
core::Config Loaded(std::string_view doc) {
  auto r = LoadJsonLenient(doc);
  EXPECT_TRUE(r.ok()) << doc << "\n" << r.error().String();
  return r.ok() ? std::move(*r) : core::Config{};
}

// Null when the message holds another type, which the tests use both to pick a record out of App
// and to check that one is not there.
template <typename T>
const T* As(const core::TypedMessage& m) {
  return dynamic_cast<const T*>(m.get());
}

// Test records share one C++ type, so they are told apart by the name they carry; other records go
// by their type name.
std::string NameOf(const core::TypedMessage& m) {
  if (auto* t = As<TestSettings>(m)) return t->name;
  return std::string(m->TypeName());
}

// A printed error runs from the outermost message to the innermost, joined by " > "; this is the
// outer part of a lenient reading error.
constexpr std::string_view kRead = "infra/conf: failed to read config file";
// Ends with the module prefix of the next error in the chain, so it fits only where that error
// comes from infra/conf.
constexpr std::string_view kBuild = "infra/conf: failed to parse json config > infra/conf: ";

// Test records stand in for the protocols and sections of other modules.
class LoaderTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each test, so these registrations are made anew each
  // time; a test that needs sections adds its own.
  ScopedRecords inbound_{InboundConfigs(), {"dokodemo-door"}};
  // tun is registered as having no listener, which lets its cases give no port and still reach the
  // later checks.
  ScopedRecords tun_{InboundConfigs(), {"tun"}, /*without_listener=*/true};
  ScopedRecords outbound_{OutboundConfigs(), {"freedom", "vless", "dns", "blackhole"}};
};

// Reading ------------------------------------------------------------------------------------

TEST_F(LoaderTest, ReadingErrorsCarryTheirPositionWhenKnown) {
  // Columns count in the text after comments are removed. In the third case the t of tru is column
  // 12 of the line as written, but dropping the five characters up to the end of the comment
  // leaves it at 7; an unfinished literal is reported at its first letter. A key has no node of
  // its own, so the bad policy level x is reported at its value, column 29. With duplicate keys
  // the last one is judged: Tag with false is the error, although tag before it was a string.
  const struct {
    std::string_view doc, want;
  } cases[] = {
      // Syntax errors: the position of the offending byte.
      {"{\n\"a\": 1,\n\"b\": x}", "infra/conf: failed to read config file at line 3 char 6 > json: syntax error at 'x'"},
      {"{\"a\": [1,]}", "infra/conf: failed to read config file at line 1 char 10 > json: syntax error at ']'"},
      {"{ // note\n /* a\n b */ \"a\": tru }", "infra/conf: failed to read config file at line 3 char 7 > json: syntax error at 't'"},
      // Type mismatches: the position of the value.
      {"{\n\"log\":\n  {\"loglevel\": 1}}",
       "infra/conf: failed to read config file at line 3 char 16 > json: cannot unmarshal number 1 into field loglevel of type string"},
      {"[]", "infra/conf: failed to read config file at line 1 char 1 > json: cannot unmarshal array into configuration document"},
      {"{\"inbounds\": {}}", "infra/conf: failed to read config file at line 1 char 14 > json: cannot unmarshal object into field inbounds of type array"},
      {"{\"outbounds\": [1]}", "infra/conf: failed to read config file at line 1 char 16 > json: cannot unmarshal number 1 into outbound object"},
      {"{\"outbounds\": [{\"mux\": {\"concurrency\": 40000}}]}",
       "infra/conf: failed to read config file at line 1 char 40 > json: cannot unmarshal number 40000 into field concurrency of type int16"},
      {"{\"outbounds\": [{\"tag\": \"a\", \"Tag\": false}]}",
       "infra/conf: failed to read config file at line 1 char 36 > json: cannot unmarshal bool into field tag of type string"},
      {"{\"routing\": []}", "infra/conf: failed to read config file at line 1 char 13 > json: cannot unmarshal array into field routing of type object"},
      {"{\"transport\": 1}", "infra/conf: failed to read config file at line 1 char 15 > json: cannot unmarshal number 1 into field transport of type object"},
      {"{\"reverse\": \"x\"}", "infra/conf: failed to read config file at line 1 char 13 > json: cannot unmarshal string into field reverse of type object"},
      {"{\"policy\": {\"levels\": {\"x\": {}}}}",
       "infra/conf: failed to read config file at line 1 char 29 > json: cannot unmarshal number x into user level of type uint32"},
      {"{\"policy\": {\"levels\": {\"0\": {\"handshake\": -1}}}}",
       "infra/conf: failed to read config file at line 1 char 43 > json: cannot unmarshal number -1 into field handshake of type uint32"},
      {"{\"inbounds\": [{\"sniffing\": {\"enabled\": 1}}]}",
       "infra/conf: failed to read config file at line 1 char 40 > json: cannot unmarshal number 1 into field enabled of type bool"},
      // Other decoding errors: no position.
      {"", "infra/conf: failed to read config file > json: incomplete JSON"},
      {"{\"log\":", "infra/conf: failed to read config file > json: incomplete JSON"},
      {"{\"inbounds\": [{\"port\": \"x\"}]}", "infra/conf: failed to read config file > infra/conf: invalid port: x > common/net: invalid port range: x"},
      {"{\"inbounds\": [{\"listen\": 5}]}", "infra/conf: failed to read config file > infra/conf: invalid address: 5"},
      {"{\"inbounds\": [{\"sniffing\": {\"destOverride\": 5}}]}", "infra/conf: failed to read config file > infra/conf: unknown format of a string list: 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.doc), c.want) << c.doc;
}

TEST_F(LoaderTest, NestingIsLimited) {
  // 2000 nested arrays are past the parser's depth limit.
  std::string deep = "{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  std::string err = ErrorOf(deep);
  // rfind with position 0 is a starts-with test. The column is left open because it depends on the
  // value of the limit.
  EXPECT_EQ(err.rfind("infra/conf: failed to read config file at line 1 char ", 0), 0u) << err;
}

TEST_F(LoaderTest, CommentsAndTrailingTextAreIgnoredInLenientMode) {
  // The // inside the string value has to survive the comment stripper, so that both documents end
  // up with the same settings.
  std::string_view plain = R"({"outbounds": [{"protocol": "freedom", "tag": "direct", "settings": {"u": "a//b"}}]})";
  std::string_view commented = R"(# leading
{
  // the direct outbound
  "outbounds": [ /* one */ {"protocol": "freedom", "tag": "direct",
    "settings": {"u": "a//b"}}]  # end
} trailing words are not read)";
  auto a = Loaded(plain);
  auto b = Loaded(commented);
  ASSERT_EQ(a.Outbound.size(), 1u);
  ASSERT_EQ(b.Outbound.size(), 1u);
  EXPECT_EQ(As<TestSettings>(a.Outbound[0]->ProxySettings)->json, As<TestSettings>(b.Outbound[0]->ProxySettings)->json);
  EXPECT_EQ(As<TestSettings>(b.Outbound[0]->ProxySettings)->json, R"({"u":"a//b"})");
}

TEST_F(LoaderTest, StrictModeReadsExactlyOneValueWithoutComments) {
  // White space around the value is allowed even here.
  EXPECT_TRUE(LoadJsonStrict(" {\"log\": {}} \n").ok());
  EXPECT_EQ(LoadJsonStrict("{} {}").error().String(), "infra/conf: failed to parse remote JSON config > json: extra data");
  // The strict message names no character or position after "syntax error", since it is made from
  // the parser's message alone.
  EXPECT_EQ(LoadJsonStrict("{ // c\n}").error().String(), "infra/conf: failed to parse remote JSON config > json: syntax error");
  // log checks its own type, hence "log object" here instead of the field wording other sections
  // get.
  EXPECT_EQ(LoadJsonStrict("{\"log\": 1}").error().String(),
            "infra/conf: failed to parse remote JSON config > json: cannot unmarshal number 1 into log object");
  // A build error keeps its usual wrapping: only reading errors get the strict wording.
  EXPECT_EQ(LoadJsonStrict("{\"transport\": {\"a\": 1}}").error().String().rfind("infra/conf: failed to parse json config > ", 0), 0u);

  // The variable is global to the process, so it is removed again below; the last check then
  // covers the unset case.
  setenv("vela.json.strict", "true", 1);
  EXPECT_FALSE(LoadJson("{} // c").ok());
  // Only the exact lower-case word switches strict mode on; here the comment is accepted, which
  // shows that the lenient reader ran.
  setenv("vela.json.strict", "TRUE", 1);
  EXPECT_TRUE(LoadJson("{} // c").ok());
  unsetenv("vela.json.strict");
  EXPECT_TRUE(LoadJson("{} // c").ok());
}

TEST_F(LoaderTest, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  // Protocol values are matched without regard to case too: FREEDOM finds the record registered
  // for freedom.
  auto c = Loaded(R"({"OUTBOUNDS": [{"Protocol": "FREEDOM", "TAG": "x", "whatever": [1, {}]}], "somethingElse": 1})");
  ASSERT_EQ(c.Outbound.size(), 1u);
  EXPECT_EQ(c.Outbound[0]->Tag, "x");
}

// The App records other than the dispatcher's and the handler managers' (present or not,
// depending on which creators are registered).
std::vector<std::string> OwnApp(const core::Config& c) {
  std::vector<std::string> out;
  for (const auto& m : c.App) {
    std::string n = NameOf(m);
    // Without this filter the result could depend on whether AppOrderIsTheStartOrder, which
    // registers those creators, has already run.
    if (n != DispatcherConfig::kTypeName && n != InboundManagerConfig::kTypeName && n != OutboundManagerConfig::kTypeName)
      out.push_back(n);
  }
  return out;
}

TEST_F(LoaderTest, NullDocumentAndNullValuesCountAsAbsent) {
  const std::vector<std::string> logger_only{"app.log.Config"};  // the logger with its defaults
  EXPECT_EQ(OwnApp(Loaded("null")), logger_only);
  // A null reverse counts as absent, so the error for a retired section is not raised; an empty
  // object would raise it.
  auto d = Loaded(R"({"log": null, "inbounds": null, "routing": null, "reverse": null})");
  EXPECT_EQ(OwnApp(d), logger_only);
  EXPECT_TRUE(d.Inbound.empty());
}

// The document's sections ------------------------------------------------------------------

TEST_F(LoaderTest, SectionsWithoutTheirModuleFailWithTheirStage) {
  // None of the three is on the list of sections that may be ignored, and no record is registered
  // for them, so decoding keeps them and Build fails in the call that appends them. The empty
  // array shows that fakedns need not be an object.
  const struct {
    std::string_view doc, want;
  } cases[] = {
      {R"({"routing": {}})", "failed to build routing configuration > infra/conf: section \"routing\" is not implemented yet"},
      {R"({"dns": {}})", "failed to build DNS configuration > infra/conf: section \"dns\" is not implemented yet"},
      {R"({"fakedns": []})", "failed to build fake DNS configuration > infra/conf: section \"fakeDns\" is not implemented yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.doc), std::string(kBuild) + std::string(c.want)) << c.doc;
}

// Exported configurations carry sections whose features this client does not run: each is
// accepted with exactly one warning that names it, and leaves nothing in App.
TEST_F(LoaderTest, SectionsNotUsedByThisClientLoadWithOneWarningEach) {
  auto warning = [](std::string_view name) {
    return fmt::format("[Warning] infra/conf: section \"{}\" is not used by this client, ignoring it", name);
  };
  // The expected order is the order in which Build appends sections, not that of the document.
  const struct {
    std::string_view doc;
    std::vector<std::string_view> sections;  // in the order they are warned about
  } cases[] = {
      {R"({"api": {"tag": "api", "services": ["StatsService"]}})", {"api"}},
      {R"({"stats": {}})", {"stats"}},
      {R"({"metrics": {"tag": "metrics_out"}})", {"metrics"}},
      {R"({"version": {"min": "1.8.0"}})", {"version"}},
      {R"({"observatory": {"subjectSelector": ["proxy"]}})", {"observatory"}},
      {R"({"burstObservatory": {"subjectSelector": ["proxy"]}})", {"burstObservatory"}},
      {R"({"geodata": {"cron": "0 4 * * *"}})", {"geodata"}},
      // Keys match without regard to case; of two keys naming one section the last is taken.
      {R"({"Api": {}, "STATS": {}, "burstobservatory": {}})", {"api", "stats", "burstObservatory"}},
      {R"({"api": {}, "API": {"tag": "x"}})", {"api"}},
      // The shape of a complete exported configuration: api and stats beside what is used.
      {R"({"log": {"loglevel": "warning"}, "api": {"tag": "api"}, "stats": {}, "policy": {"system": {"statsOutboundUplink": true}},
          "outbounds": [{"protocol": "freedom", "tag": "direct"}]})", {"api", "stats"}},
  };
  for (const auto& c : cases) {
    // Created before the load, since the warnings are logged during it, and inside the loop so
    // that each case has a capture of its own.
    log::CapturedLog captured;
    auto config = Loaded(c.doc);
    std::vector<std::string> want, got;
    for (auto name : c.sections) want.push_back(warning(name));
    for (const auto& line : captured.Lines())
      if (line.find("is not used by this client") != std::string::npos) got.push_back(line);
    EXPECT_EQ(got, want) << c.doc;
    for (const auto& m : config.App) EXPECT_FALSE(As<TestSettings>(m)) << c.doc << ": " << NameOf(m);
  }
  // The value must still be an object, as for every section.
  EXPECT_EQ(ErrorOf(R"({"stats": []})").substr(0, kRead.size() + 9), std::string(kRead) + " at line ");
  // With its module present the section is built and nothing is said.
  ScopedRecords sections(SectionConfigs(), {"api"});
  log::CapturedLog captured;
  auto config = Loaded(R"({"API": {}})");
  EXPECT_FALSE(captured.Contains("is not used by this client"));
  ASSERT_FALSE(config.App.empty());
  // api is appended after the handler managers and nothing in this document comes after it, while
  // the logger goes to the front, so it is last.
  EXPECT_EQ(NameOf(config.App.back()), "api");
}

TEST_F(LoaderTest, SectionBuildErrorsAreWrapped) {
  // Covers every known section name; log and policy still build their real records, as the
  // expected list in AppOrderIsTheStartOrder shows.
  ScopedRecords sections(SectionConfigs(), SectionConfigs().Names());
  EXPECT_EQ(ErrorOf(R"({"routing": {"buildFail": true}})"),
            std::string(kBuild) + "failed to build routing configuration > test: build failed");
  // observatory is appended without wrapping text, so the test record's own error follows
  // directly; the 12 characters cut from kBuild are its closing "infra/conf: ".
  EXPECT_EQ(ErrorOf(R"({"observatory": {"buildFail": true}})"), std::string(kBuild).substr(0, std::string(kBuild).size() - 12) + "test: build failed");
  // A section's own decoding happens while reading, with positions.
  EXPECT_EQ(ErrorOf("{\"dns\": {\"n\": \"x\"}}"),
            "infra/conf: failed to read config file at line 1 char 15 > json: cannot unmarshal string into field n of type int64");
}

TEST_F(LoaderTest, RetiredSections) {
  EXPECT_EQ(ErrorOf(R"({"reverse": {}})"),
            std::string(kBuild) +
                "The feature \"legacy reverse\" has been removed and migrated to \"VLESS Reverse Proxy\". Please update "
                "your config(s) according to release note and documentation.");
  // Transport differs from reverse: its keys are counted, so one key is an error while the empty
  // object below loads.
  EXPECT_EQ(ErrorOf(R"({"transport": {"tcpSettings": {}}})"),
            std::string(kBuild) +
                "The feature Global transport config has been removed and migrated to streamSettings in inbounds and "
                "outbounds. Please update your config(s) according to release note and documentation.");
  EXPECT_EQ(ErrorOf(R"({"transport": {}})"), "<loaded>");
}

TEST_F(LoaderTest, AppOrderIsTheStartOrder) {
  // The dispatcher and handler managers are added once their creators exist.
  for (std::string_view t : {DispatcherConfig::kTypeName, InboundManagerConfig::kTypeName, OutboundManagerConfig::kTypeName}) {
    // The core's registry outlives the test, so a creator may already be there from a linked
    // module or a repeated run; registering is done only when needed.
    if (!core::HasCreator(t))
      ASSERT_TRUE(core::RegisterConfig(t, [](const Context&, const core::TypedSettings&) -> Result<core::ObjectPtr> {
                    // Not called here: loading a document produces settings and does not create
                    // the features.
                    return Error::New("test", "unused");
                  }).ok());
  }
  ScopedRecords sections(SectionConfigs(), SectionConfigs().Names());
  // The sections are written nearly backwards, so a result in start order cannot come from the
  // order of the document.
  auto c = Loaded(R"({
    "geodata": {}, "version": {}, "burstObservatory": {}, "observatory": {}, "policy": {},
    "dns": {}, "routing": {}, "stats": {}, "metrics": {}, "api": {}, "fakeDns": {}, "log": {}})");
  std::vector<std::string> names;
  for (const auto& m : c.App) names.push_back(NameOf(m));
  // log is moved to the front first and fakeDns after it, which leaves fakeDns ahead; the three
  // fixed entries come next, then the rest in the order Build appends them.
  EXPECT_EQ(names, (std::vector<std::string>{"fakeDns", "app.log.Config", "app.dispatcher.Config",
                                             "app.proxyman.InboundConfig", "app.proxyman.OutboundConfig", "api",
                                             "metrics", "stats", "routing", "dns", "app.policy.Config", "observatory",
                                             "burstObservatory", "version", "geodata"}));
  auto minimal = Loaded("{}");
  names.clear();
  for (const auto& m : minimal.App) names.push_back(NameOf(m));
  EXPECT_EQ(names, (std::vector<std::string>{"app.log.Config", "app.dispatcher.Config", "app.proxyman.InboundConfig",
                                             "app.proxyman.OutboundConfig"}));
}

// The FakeDNS post-processing stage ----------------------------------------------------------

TEST_F(LoaderTest, FakeDnsServerAddsDefaultPools) {
  ScopedRecords sections(SectionConfigs(), {"dns", "fakeDns"});
  // A strategy that names one family gives a single pool of 65535; the empty one and UseSystem
  // match neither list and fall back to two pools of 32768.
  const struct {
    std::string_view strategy, pools;
  } cases[] = {
      {"", R"([{"ipPool":"198.18.0.0/15","poolSize":32768},{"ipPool":"fc00::/18","poolSize":32768}])"},
      {"UseIPv4", R"({"ipPool":"198.18.0.0/15","poolSize":65535})"},
      {"use_ip_v4", R"({"ipPool":"198.18.0.0/15","poolSize":65535})"},
      {"USE-IP6", R"({"ipPool":"fc00::/18","poolSize":65535})"},
      {"UseSystem", R"([{"ipPool":"198.18.0.0/15","poolSize":32768},{"ipPool":"fc00::/18","poolSize":32768}])"},
  };
  for (const auto& c : cases) {
    // Doubled braces are how fmt writes a literal brace. The second server is an object, and its
    // mixed-case address still counts as the fake DNS; the inbound's override keeps the warning
    // away.
    std::string doc = fmt::format(
        R"({{"dns": {{"servers": ["1.1.1.1", {{"address": "FakeDNS"}}], "queryStrategy": "{}"}},
            "inbounds": [{{"protocol": "tun", "sniffing": {{"destOverride": ["FakeDNS+others"]}}}}]}})",
        c.strategy);
    log::CapturedLog captured;
    auto config = Loaded(doc);
    ASSERT_FALSE(config.App.empty());
    EXPECT_EQ(NameOf(config.App[0]), "fakeDns");
    EXPECT_EQ(As<TestSettings>(config.App[0])->json, c.pools) << c.strategy;
    EXPECT_FALSE(captured.Contains("Defined FakeDNS"));
  }
  // A section of its own is kept; without a sniffing override the warning is logged.
  log::CapturedLog captured;
  auto own = Loaded(R"({"dns": {"servers": ["fakedns"]}, "fakeDns": {"n": 1}})");
  EXPECT_EQ(As<TestSettings>(own.App[0])->json, R"({"n":1})");
  EXPECT_TRUE(captured.Contains("[Warning] infra/conf: Defined FakeDNS but haven't enabled FakeDNS destOverride at any inbound."));
}

TEST_F(LoaderTest, FakeDnsStageFailsWithoutTheFakeDnsModule) {
  // Without fakeDns registered, the added pools have no record to load them, and the stage fails
  // before any section is built.
  ScopedRecords sections(SectionConfigs(), {"dns"});
  EXPECT_EQ(ErrorOf(R"({"dns": {"servers": ["fakedns"]}})"),
            std::string(kBuild) + "Rejected by Postprocessing Stage FakeDNS > infra/conf: section \"fakeDns\" is not implemented yet");
  EXPECT_EQ(ErrorOf(R"({"dns": {"servers": ["8.8.8.8"]}})"), "<loaded>");
}

// Inbound objects ----------------------------------------------------------------------------

TEST_F(LoaderTest, InboundBuildErrors) {
  // The cases share the tag "in", which gives them one common prefix. The outer message repeats
  // the protocol as written, VMess, while the inner one has the lower-cased name. An unknown name
  // and a known name without a record give different errors. tun is used where the port rules
  // would otherwise get in the way of the check under test.
  const struct {
    std::string_view inbound, want;
  } cases[] = {
      {R"({"protocol": "dokodemo-door", "tag": "in", "listen": "127.0.0.1"})", "Listen on specific ip without port in InboundDetour."},
      {R"({"protocol": "dokodemo-door", "tag": "in", "listen": "localhost"})", "Listen on specific ip without port in InboundDetour."},
      {R"({"protocol": "dokodemo-door", "tag": "in"})", "Listen on AnyIP but no Port(s) set in InboundDetour."},
      {R"({"protocol": "dokodemo-door", "tag": "in", "listen": "example.com", "port": 1})", "unable to listen on domain address: example.com"},
      {R"({"protocol": "tun", "tag": "in", "sniffing": {"destOverride": ["dns"]}})", "failed to build sniffing config > infra/conf: unknown protocol: dns"},
      {R"({"protocol": "foo", "tag": "in", "port": 1})", "failed to load inbound detour config for protocol foo > infra/conf: unknown config id: foo"},
      {R"({"protocol": "VMess", "tag": "in", "port": 1})", "failed to load inbound detour config for protocol VMess > infra/conf: inbound protocol \"vmess\" is not implemented yet"},
      {R"({"protocol": "tun", "tag": "in", "settings": {"decodeFail": true}})", "failed to load inbound detour config for protocol tun > test: decode failed"},
      {R"({"protocol": "tun", "tag": "in", "settings": {"n": "x"}})", "failed to load inbound detour config for protocol tun > json: cannot unmarshal string into field n of type int64"},
      {R"({"protocol": "tun", "tag": "in", "settings": {"buildFail": true}})", "failed to build inbound handler for protocol tun > test: build failed"},
      {R"({"protocol": "tun", "tag": "in", "streamSettings": {}})", "streamSettings is not implemented yet"},
  };
  for (const auto& c : cases) {
    std::string doc = fmt::format(R"({{"inbounds": [{}]}})", c.inbound);
    EXPECT_EQ(ErrorOf(doc), std::string(kBuild) + "failed to build inbound config with tag in > infra/conf: " + std::string(c.want)) << doc;
  }
  // Uses its own tag and compares only the start, which leaves open what may follow the quoted
  // rule.
  std::string bad_rule = ErrorOf(R"({"inbounds": [{"protocol": "tun", "tag": "t", "sniffing": {"ipsExcluded": ["300.1.1.1"]}}]})");
  EXPECT_EQ(bad_rule.rfind(std::string(kBuild) + "failed to build inbound config with tag t > infra/conf: failed to build sniffing config > common/geodata: illegal ip rule: 300.1.1.1", 0), 0u) << bad_rule;
}

TEST_F(LoaderTest, InboundListenAndPortRules) {
  // The inbounds are checked by index below. Port 0 is not the same as no port at all: it loads
  // with an empty list, whereas the cases in InboundBuildErrors that give no port are refused.
  auto c = Loaded(R"({"inbounds": [
      {"protocol": "tun", "tag": "vela0", "listen": "10.0.0.1", "port": 5},
      {"protocol": "Dokodemo-Door", "listen": "/run/x.sock", "port": 5, "settings": {"followRedirect": true}},
      {"protocol": "dokodemo-door", "listen": "@abstract"},
      {"protocol": "dokodemo-door", "port": "1000-1002,1005"},
      {"protocol": "dokodemo-door", "listen": "::1", "port": 0}]})");
  ASSERT_EQ(c.Inbound.size(), 5u);
  auto recv = [&](size_t i) { return As<ReceiverConfig>(c.Inbound[i]->ReceiverSettings); };
  EXPECT_EQ(c.Inbound[0]->Tag, "vela0");
  EXPECT_FALSE(recv(0)->Listen);  // TUN listens on nothing
  EXPECT_TRUE(recv(0)->PortList.Range.empty());
  EXPECT_EQ(As<TestSettings>(c.Inbound[0]->ProxySettings)->name, "tun");
  EXPECT_EQ(recv(1)->Listen->String(), "/run/x.sock");
  EXPECT_TRUE(recv(1)->PortList.Range.empty());  // a socket path drops the port
  // Comes from followRedirect in the protocol's settings; the next inbound does not set it and
  // stays false.
  EXPECT_TRUE(recv(1)->ReceiveOriginalDestination);
  EXPECT_FALSE(recv(2)->ReceiveOriginalDestination);
  // "1000-1002,1005" becomes two ranges, the first ending at 1002 and the second starting at 1005.
  ASSERT_EQ(recv(3)->PortList.Range.size(), 2u);
  EXPECT_EQ(recv(3)->PortList.Range[0].To, 1002u);
  EXPECT_EQ(recv(3)->PortList.Range[1].From, 1005u);
  EXPECT_TRUE(recv(4)->PortList.Range.empty());  // port 0: given, but empty
}

TEST_F(LoaderTest, SniffingSettings) {
  auto c = Loaded(R"({"inbounds": [{"protocol": "tun", "sniffing": {"enabled": true,
      "destOverride": "HTTP,https,ssl,quic,fakedns+others", "domainsExcluded": ["courier.push.apple.com"],
      "ipsExcluded": ["10.0.0.0/8"], "metadataOnly": true, "routeOnly": true}}]})");
  ASSERT_EQ(c.Inbound.size(), 1u);
  const auto& s = *As<ReceiverConfig>(c.Inbound[0]->ReceiverSettings)->SniffingSettings;
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.MetadataOnly);
  EXPECT_TRUE(s.RouteOnly);
  // https and ssl both become tls and the repeat is kept; fakedns+others is reduced to fakedns.
  EXPECT_EQ(s.DestinationOverride, (std::vector<std::string>{"http", "tls", "tls", "quic", "fakedns"}));
  EXPECT_EQ(s.DomainsExcluded.size(), 1u);
  EXPECT_EQ(s.IPsExcluded.size(), 1u);
}

TEST_F(LoaderTest, RealityOnAnotherPortThan443IsAWarning) {
  // Makes streamSettings buildable; without it these inbounds would fail with the "not implemented
  // yet" error.
  ScopedStreamSettings stream;
  // The warning depends on the whole port set: "443,444" warns because 444 is in it. The security
  // name is compared without regard to case, and tls on 8443 stays silent.
  const struct {
    std::string_view inbound;
    bool warned;
  } cases[] = {
      {R"({"protocol": "dokodemo-door", "port": 8443, "streamSettings": {"security": "REALITY"}})", true},
      {R"({"protocol": "dokodemo-door", "port": "443,444", "streamSettings": {"security": "reality"}})", true},
      {R"({"protocol": "dokodemo-door", "port": 443, "streamSettings": {"security": "reality"}})", false},
      {R"({"protocol": "dokodemo-door", "port": 8443, "streamSettings": {"security": "tls"}})", false},
  };
  for (const auto& c : cases) {
    log::CapturedLog captured;
    auto config = Loaded(fmt::format(R"({{"inbounds": [{}]}})", c.inbound));
    EXPECT_EQ(captured.Contains("REALITY: Listening on non-443 ports may get your IP blocked by the GFW"), c.warned) << c.inbound;
    ASSERT_EQ(config.Inbound.size(), 1u);
    EXPECT_TRUE(As<TestStreamSettings>(As<ReceiverConfig>(config.Inbound[0]->ReceiverSettings)->StreamSettings));
  }
}

// Outbound objects ---------------------------------------------------------------------------

TEST_F(LoaderTest, OutboundBuildErrors) {
  // An absent sendThrough is accepted but an empty one is an error, so presence counts, not
  // content. A proxySettings object needs a tag even if it sets only transportLayer; with a tag,
  // transportLayer calls for stream settings and so meets the unregistered module. An absent
  // protocol reads as an empty name, which accounts for the two spaces in that message.
  const struct {
    std::string_view outbound, want;
  } cases[] = {
      {R"({"protocol": "freedom", "tag": "o", "targetStrategy": "sometimes"})", "unsupported target domain strategy: sometimes"},
      {R"({"protocol": "freedom", "tag": "o", "sendThrough": "example.com"})", "unable to send through: example.com"},
      {R"({"protocol": "freedom", "tag": "o", "sendThrough": ""})", "unable to send through: "},
      {R"({"protocol": "freedom", "tag": "o", "streamSettings": {"network": "raw"}})",
       "failed to build stream settings for outbound detour > infra/conf: streamSettings is not implemented yet"},
      {R"({"protocol": "freedom", "tag": "o", "proxySettings": {"transportLayer": true}})",
       "invalid outbound detour proxy settings > infra/conf: Proxy tag is not set."},
      {R"({"protocol": "freedom", "tag": "o", "proxySettings": {"tag": "up", "transportLayer": true}})",
       "failed to build stream settings for outbound detour > infra/conf: streamSettings is not implemented yet"},
      {R"({"protocol": "freedom", "tag": "o", "mux": {"enabled": true, "xudpProxyUDP443": "deny"}})",
       "failed to build Mux config > infra/conf: unknown \"xudpProxyUDP443\": deny"},
      {R"({"protocol": "foo", "tag": "o"})", "failed to load outbound detour config for protocol foo > infra/conf: unknown config id: foo"},
      {R"({"protocol": "Foo", "tag": "o"})", "failed to load outbound detour config for protocol Foo > infra/conf: unknown config id: foo"},
      {R"({"tag": "o"})", "failed to load outbound detour config for protocol  > infra/conf: unknown config id: "},
      {R"({"protocol": "Trojan", "tag": "o"})",
       "failed to load outbound detour config for protocol Trojan > infra/conf: outbound protocol \"trojan\" is not implemented yet"},
      {R"({"protocol": "vless", "tag": "o", "settings": {"decodeFail": true}})", "failed to load outbound detour config for protocol vless > test: decode failed"},
      {R"({"protocol": "vless", "tag": "o", "settings": {"buildFail": true}})", "failed to build outbound handler for protocol vless > test: build failed"},
  };
  for (const auto& c : cases) {
    std::string doc = fmt::format(R"({{"outbounds": [{}]}})", c.outbound);
    EXPECT_EQ(ErrorOf(doc), std::string(kBuild) + "failed to build outbound config with tag o > infra/conf: " + std::string(c.want)) << doc;
  }
}

TEST_F(LoaderTest, ChainingConflictsWithADialerProxy) {
  ScopedStreamSettings stream;
  auto r = LoadJsonLenient(R"({"outbounds": [{"protocol": "vless", "tag": "o", "proxySettings": {"tag": "a"},
      "streamSettings": {"sockopt": {"dialerProxy": "b"}}}]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), std::string(kBuild) +
                                    "failed to build outbound config with tag o > infra/conf: proxySettings.tag is "
                                    "conflicted with sockopt.dialerProxy");
  // The two Unwrap calls pass the document's and the outbound's wrappers to reach the conflict
  // itself, which is raised as a warning.
  EXPECT_EQ(r.error().Unwrap().Unwrap().severity(), Severity::Warning);
}

// Connections are never multiplexed: an enabled "mux" loads, and each outbound that asks for it
// says so once; a disabled or absent one is silent.
TEST_F(LoaderTest, EnabledMuxIsLoggedOncePerOutbound) {
  log::CapturedLog captured;
  // MUX and Enabled show that these keys too match in another letter case. The second outbound has
  // a negative concurrency and is still reported, because being enabled is what counts.
  Loaded(R"({"outbounds": [
      {"protocol": "vless", "tag": "proxy", "MUX": {"Enabled": true, "concurrency": 8}},
      {"protocol": "vless", "tag": "udp", "mux": {"enabled": true, "concurrency": -1, "xudpConcurrency": 16}},
      {"protocol": "vless", "tag": "off", "mux": {"enabled": false, "concurrency": 8}},
      {"protocol": "freedom", "tag": "direct"}]})");
  std::vector<std::string> got;
  for (const auto& line : captured.Lines())
    if (line.find("mux") != std::string::npos) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[Warning] infra/conf: outbound \"proxy\": mux is not used by this client, its connections are not multiplexed",
                     "[Warning] infra/conf: outbound \"udp\": mux is not used by this client, its connections are not multiplexed"}));
}

TEST_F(LoaderTest, OutboundSenderSettings) {
  ScopedStreamSettings stream;
  // The outbounds are checked by index below. "chained" and "below" differ only in transportLayer:
  // the first keeps its proxy tag in the sender, the second has it moved into the stream settings.
  auto c = Loaded(R"({"outbounds": [
      {"protocol": "Direct", "tag": "direct", "targetStrategy": "UseIPv4", "sendThrough": "origin"},
      {"protocol": "vless", "tag": "proxy", "sendThrough": "10.0.0.1/24", "targetStrategy": "ForceIPv6v4",
       "streamSettings": {"security": "reality", "sockopt": {"interface": "eth0"}},
       "mux": {"enabled": true, "concurrency": -1, "xudpConcurrency": 16}},
      {"protocol": "vless", "tag": "chained", "proxySettings": {"tag": "proxy"}},
      {"protocol": "vless", "tag": "below", "proxySettings": {"tag": "proxy", "transportLayer": true}},
      {"protocol": "blackhole", "tag": "block", "sendThrough": "::1"}]})");
  ASSERT_EQ(c.Outbound.size(), 5u);
  auto sender = [&](size_t i) { return As<SenderConfig>(c.Outbound[i]->SenderSettings); };

  // Direct is an alias: the record behind it carries the name freedom.
  EXPECT_EQ(As<TestSettings>(c.Outbound[0]->ProxySettings)->name, "freedom");
  EXPECT_EQ(sender(0)->Strategy, net::DomainStrategy::USE_IP4);
  // origin is a keyword rather than an address and comes through as it stands.
  EXPECT_EQ(sender(0)->Via->String(), "origin");
  EXPECT_FALSE(sender(0)->MultiplexSettings);

  // The address and its prefix length are split: the number after the slash goes to ViaCidr as
  // text.
  EXPECT_EQ(sender(1)->Via->String(), "10.0.0.1");
  EXPECT_EQ(sender(1)->ViaCidr, "24");
  EXPECT_EQ(sender(1)->Strategy, net::DomainStrategy::FORCE_IP64);
  EXPECT_EQ(As<TestStreamSettings>(sender(1)->StreamSettings)->security, "reality");
  ASSERT_TRUE(sender(1)->StreamSettingsJson);
  EXPECT_EQ(RawText(*sender(1)->StreamSettingsJson), R"({"security":"reality","sockopt":{"interface":"eth0"}})");
  ASSERT_TRUE(sender(1)->MultiplexSettings);
  EXPECT_TRUE(sender(1)->MultiplexSettings->Enabled);
  EXPECT_EQ(sender(1)->MultiplexSettings->Concurrency, -1);
  EXPECT_EQ(sender(1)->MultiplexSettings->XudpConcurrency, 16);
  // Not set in the document, so this is the default.
  EXPECT_EQ(sender(1)->MultiplexSettings->XudpProxyUDP443, "reject");

  ASSERT_TRUE(sender(2)->ProxySettings);
  EXPECT_EQ(sender(2)->ProxySettings->Tag, "proxy");
  EXPECT_FALSE(sender(2)->StreamSettings);

  EXPECT_FALSE(sender(3)->ProxySettings);  // moved into the socket options
  // This outbound has no streamSettings in the document; chaining below the transport creates them
  // to hold the proxy tag.
  EXPECT_EQ(As<TestStreamSettings>(sender(3)->StreamSettings)->dialer_proxy, "proxy");

  // An IPv6 address is printed in brackets.
  EXPECT_EQ(sender(4)->Via->String(), "[::1]");
  EXPECT_EQ(As<TestSettings>(c.Outbound[4]->ProxySettings)->name, "blackhole");
}

TEST(TargetStrategy, TableWithoutRegardToCase) {
  // The order of the families matters: v4v6 and v6v4 map to different strategies, IP46 and IP64.
  // An empty name means the same as AsIs.
  const std::pair<std::string_view, net::DomainStrategy> cases[] = {
      {"", net::DomainStrategy::AS_IS},          {"AsIs", net::DomainStrategy::AS_IS},          {"UseIP", net::DomainStrategy::USE_IP},
      {"useipv4", net::DomainStrategy::USE_IP4}, {"UseIPv6", net::DomainStrategy::USE_IP6},     {"UseIPv4v6", net::DomainStrategy::USE_IP46},
      {"UseIPv6v4", net::DomainStrategy::USE_IP64}, {"ForceIP", net::DomainStrategy::FORCE_IP}, {"ForceIPv4", net::DomainStrategy::FORCE_IP4},
      {"ForceIPv6", net::DomainStrategy::FORCE_IP6}, {"ForceIPv4v6", net::DomainStrategy::FORCE_IP46}, {"FORCEIPV6V4", net::DomainStrategy::FORCE_IP64},
  };
  for (auto [text, want] : cases) EXPECT_EQ(*ParseTargetStrategy(text), want) << text;
  EXPECT_EQ(ParseTargetStrategy("UseIPv5").error().String(), "infra/conf: unsupported target domain strategy: UseIPv5");
}

// "log" and "policy" ------------------------------------------------------------------------

TEST_F(LoaderTest, LogSection) {
  using app::log::LogType;
  // loglevel none switches both logs off, even when an access file is named. An unknown level such
  // as verbose is not an error but falls back to Warning, and so does an absent one.
  const struct {
    std::string_view log;
    LogType access, error;
    Severity level;
  } cases[] = {
      {"{}", LogType::Console, LogType::Console, Severity::Warning},
      {R"({"loglevel": "Warning"})", LogType::Console, LogType::Console, Severity::Warning},
      {R"({"loglevel": "DEBUG", "access": "none"})", LogType::None, LogType::Console, Severity::Debug},
      {R"({"loglevel": "info", "error": "/tmp/e.log"})", LogType::Console, LogType::File, Severity::Info},
      {R"({"loglevel": "error"})", LogType::Console, LogType::Console, Severity::Error},
      {R"({"loglevel": "none", "access": "/tmp/a.log"})", LogType::None, LogType::None, Severity::Warning},
      {R"({"loglevel": "verbose"})", LogType::Console, LogType::Console, Severity::Warning},
  };
  for (const auto& c : cases) {
    auto config = Loaded(fmt::format(R"({{"log": {}}})", c.log));
    // No fakeDns section is involved, so the logger is the first entry of App.
    auto* l = As<app::log::Config>(config.App[0]);
    ASSERT_TRUE(l) << c.log;
    EXPECT_EQ(l->AccessLogType, c.access) << c.log;
    EXPECT_EQ(l->ErrorLogType, c.error) << c.log;
    // With the error log off its level is not compared, so the level listed in that row is a
    // filler.
    if (c.error != LogType::None) {
      EXPECT_EQ(l->ErrorLogLevel, c.level) << c.log;
    }
  }
  auto config = Loaded(R"({"log": {"error": "/tmp/e.log", "dnsLog": true, "maskAddress": "half"}})");
  auto* l = As<app::log::Config>(config.App[0]);
  EXPECT_EQ(l->ErrorLogPath, platform::GetLogLocation() + "/e.log");  // kept in the log directory
  EXPECT_TRUE(l->EnableDnsLog);
  EXPECT_EQ(l->MaskAddress, "half");
  // Without a "log" section: errors to the console at Warning, no access log.
  auto none = Loaded("{}");
  auto* d = As<app::log::Config>(none.App[0]);
  EXPECT_EQ(d->ErrorLogType, LogType::Console);
  // This differs from an empty log section, which sends the access log to the console: here the
  // record is built without having been decoded.
  EXPECT_EQ(d->AccessLogType, LogType::None);
  EXPECT_EQ(d->ErrorLogLevel, Severity::Warning);
}

// A document that names log files elsewhere gets them in the log directory, with a warning, and
// creates nothing outside it.
TEST_F(LoaderTest, LogFilesStayInTheLogDirectory) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the six X characters, so this must be an array and not a
  // pointer to a literal.
  char root[] = "/tmp/kh-conf-log-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  const fs::path logs = fs::path(root) / "logs";
  setenv("vela.location.log", logs.c_str(), 1);
  // The process id keeps the name from clashing with another run or with an existing file, which
  // would upset the later check that nothing was created there.
  const std::string etc = "/etc/kh-conf-" + std::to_string(getpid()) + ".log";
  log::CapturedLog captured;
  // One path is absolute and the other climbs out with dot segments; of both only the file name is
  // kept, under the log directory.
  auto config = Loaded(fmt::format(R"({{"log": {{"access": "{}", "error": "../{}/../../error.log"}}}})", etc,
                                   fs::path(root).filename().string()));
  auto* l = As<app::log::Config>(config.App[0]);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->AccessLogPath, (logs / fs::path(etc).filename()).string());
  EXPECT_EQ(l->ErrorLogPath, (logs / "error.log").string());
  EXPECT_TRUE(captured.Contains("[Warning] common/platform: file path \"" + etc +
                                "\" is outside the log directory, using " + l->AccessLogPath + " instead"));
  {
    // A scope of its own, so the logger is closed and released before the files are looked for.
    auto logger = app::log::Instance::New(*l);
    ASSERT_TRUE(logger.ok()) << logger.error().String();
    EXPECT_TRUE((*logger)->Close().ok());
  }
  EXPECT_TRUE(fs::exists(l->AccessLogPath));
  EXPECT_TRUE(fs::exists(l->ErrorLogPath));
  EXPECT_FALSE(fs::exists(etc));
  ::unlink(etc.c_str());  // in case confinement failed as root
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);  // only "logs"
  // The setting is process-wide; left in place it would point later tests at a directory that is
  // about to be deleted.
  unsetenv("vela.location.log");
  fs::remove_all(root);
}

TEST_F(LoaderTest, PolicySection) {
  auto config = Loaded(R"({"policy": {"levels": {"0": {"connIdle": 600, "bufferSize": -1, "statsUserUplink": true},
      "7": {"handshake": 4}}, "system": {"statsOutboundDownlink": true}}})");
  const app::policy::Config* p = nullptr;
  // Found by type, as the position of policy in App depends on which creators are registered.
  for (const auto& m : config.App)
    if (auto* x = As<app::policy::Config>(m)) p = x;
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Level.size(), 2u);
  EXPECT_EQ(p->Level.at(0).ConnectionIdle, 600u);
  // Level 0 sets connIdle but not handshake, and a value that is not set stays empty, so it can be
  // told from an explicit zero.
  EXPECT_FALSE(p->Level.at(0).Handshake);
  EXPECT_EQ(p->Level.at(0).BufferSizeKiB, -1);
  EXPECT_TRUE(p->Level.at(0).StatsUserUplink);
  EXPECT_EQ(p->Level.at(7).Handshake, 4u);
  ASSERT_TRUE(p->System);
  EXPECT_TRUE(p->System->StatsOutboundDownlink);
  EXPECT_FALSE(p->System->StatsInboundUplink);
}

// Registries ---------------------------------------------------------------------------------

TEST(Registries, HoldEveryProtocolNameAndAliasesShareOneRecord) {
  // The lists are exact, order included, so adding a protocol means updating them here.
  EXPECT_EQ(InboundConfigs().Names(),
            (std::vector<std::string>{"tunnel", "dokodemo-door", "http", "shadowsocks", "mixed", "socks", "vless", "vmess",
                                      "trojan", "wireguard", "hysteria", "tun"}));
  EXPECT_EQ(OutboundConfigs().Names(),
            (std::vector<std::string>{"block", "blackhole", "loopback", "direct", "freedom", "http", "shadowsocks", "socks",
                                      "vless", "vmess", "trojan", "hysteria", "dns", "wireguard"}));
  ScopedRecords direct(OutboundConfigs(), {"direct"});
  // Only direct was registered, yet freedom counts as implemented, since both names lead to one
  // record.
  EXPECT_TRUE(OutboundConfigs().IsImplemented("freedom"));
  EXPECT_FALSE(OutboundConfigs().Register("freedom", nullptr).ok());  // the kind is taken
  // Names are checked against the known list, so a registration cannot add a new protocol.
  EXPECT_EQ(OutboundConfigs().Register("carrier-pigeon", nullptr).error().String(),
            "infra/conf: outbound protocol \"carrier-pigeon\" is not known");
}

TEST(Registries, TypedObjects) {
  ScopedRecords none(BlockResponseConfigs(), {"none"});
  Decoder d;
  // The parsed tree is a temporary that is gone before Build runs below, so the record must not
  // keep pointers into it.
  auto r = LoadTyped(BlockResponseConfigs(), d, json::parse(R"({"type": "none", "settings": {"n": 1}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(As<TestSettings>(*(*r)->Build())->json, R"({"n":1})");
  // http is a known type with no record here, so it is "not implemented yet"; Fastest below is not
  // known at all, and its error shows the name in lower case.
  EXPECT_EQ(LoadTyped(BlockResponseConfigs(), d, json::parse(R"({"type": "http"})")).error().String(),
            "infra/conf: block response type \"http\" is not implemented yet");
  EXPECT_EQ(LoadTyped(BalancerStrategyConfigs(), d, json::parse(R"({"type": "Fastest"})")).error().String(),
            "infra/conf: unknown config id: fastest");
  EXPECT_TRUE(LoadTyped(BlockResponseConfigs(), d, json::parse(R"({"type": "None"})")).ok());
  for (auto* reg : {&TcpHeaderConfigs(), &StreamMaskConfigs(), &DatagramMaskConfigs()})
    EXPECT_FALSE(reg->Names().empty());
  EXPECT_EQ(DatagramMaskConfigs().Names().size(), 8u);
}

}  // namespace
}  // namespace kh::conf

namespace kh::conf {
namespace {

// The fuzzer's seeds and every input it ever found a fault with (fuzz/corpus/conf_fuzz) load or fail
// cleanly in both modes.
TEST(FuzzCorpus, LoadsOrFailsCleanly) {
  // Has to be set in the environment of the run; without it the test fails rather than passing
  // with no input.
  const char* root = std::getenv("KH_SOURCE_DIR");
  ASSERT_TRUE(root);
  // Counts the inputs so that an empty directory fails the test.
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(root) + "/fuzz/corpus/conf_fuzz")) {
    std::ifstream f(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    std::string doc((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    (void)LoadJsonLenient(doc);
    (void)LoadJsonStrict(doc);
    ++n;
  }
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace kh::conf
