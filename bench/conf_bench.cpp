// Load and build time of a typical client document, beside the time Boost.JSON takes to merely
// parse the same bytes, measured in the same run.
//
// The document: a TUN inbound with sniffing, a VLESS outbound over REALITY, the direct and DNS
// outbounds, a blocking outbound, a dozen routing rules, DNS servers, log and policy. The
// protocols, the stream settings and the routing and DNS sections belong to modules that register
// their own records; those not linked in are replaced here by stand-in records that decode their
// JSON generically, so the figure is the loader's own work plus that generic decoding. It is
// printed as such.
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/app/log/logger.h"
#include "core/app/policy/manager.h"
#include "core/infra/conf/loader.h"
#include "core/infra/conf/strip.h"
#include "core/infra/conf/testing.h"

using namespace kh;
using Clock = std::chrono::steady_clock;

namespace {

// Without comments, so that Boost.JSON parses the very same bytes.
const char* kDocument = R"({
  "log": {"loglevel": "warning", "access": "none"},
  "dns": {
    "servers": ["1.1.1.1", "8.8.8.8", {"address": "77.88.8.8", "domains": ["geosite:category-ru"], "skipFallback": true}],
    "queryStrategy": "UseIPv4"
  },
  "routing": {
    "domainStrategy": "IPIfNonMatch",
    "rules": [
      {"type": "field", "port": "53", "outboundTag": "dns-out"},
      {"type": "field", "ip": ["1.1.1.1", "8.8.8.8", "77.88.8.8"], "outboundTag": "direct"},
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "block"},
      {"type": "field", "domain": ["domain:example.ru", "full:mail.example.com"], "outboundTag": "direct"},
      {"type": "field", "domain": ["keyword:bank", "regexp:^gov\\."], "outboundTag": "direct"},
      {"type": "field", "ip": ["geoip:ru"], "outboundTag": "direct"},
      {"type": "field", "network": "udp", "port": "443", "outboundTag": "block"},
      {"type": "field", "protocol": ["bittorrent"], "outboundTag": "direct"},
      {"type": "field", "inboundTag": ["vela0"], "domain": ["geosite:google"], "outboundTag": "proxy"},
      {"type": "field", "sourcePort": "1024-65535", "network": "tcp,udp", "outboundTag": "proxy"},
      {"type": "field", "port": "0-65535", "outboundTag": "proxy"}
    ]
  },
  "inbounds": [{
    "protocol": "tun", "tag": "vela0",
    "settings": {"name": "vela0", "MTU": 1500, "stack": "system"},
    "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": true,
                 "domainsExcluded": ["courier.push.apple.com"]}
  }],
  "outbounds": [
    {
      "protocol": "vless", "tag": "proxy",
      "settings": {"vnext": [{"address": "198.51.100.7", "port": 443,
        "users": [{"id": "5783a3e7-e373-51cd-8642-c83782b807c5", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
      "streamSettings": {
        "network": "raw", "security": "reality",
        "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
          "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "shortId": "6ba85179e30d4fc2", "spiderX": "/"},
        "sockopt": {"interface": "eth0"}
      },
      "mux": {"enabled": false, "concurrency": -1}
    },
    {"protocol": "freedom", "tag": "direct", "settings": {"domainStrategy": "UseIPv4"},
     "streamSettings": {"sockopt": {"interface": "eth0"}}},
    {"protocol": "dns", "tag": "dns-out", "streamSettings": {"sockopt": {"interface": "eth0"}}},
    {"protocol": "blackhole", "tag": "block", "settings": {"response": {"type": "http"}}}
  ],
  "policy": {"levels": {"0": {"handshake": 4, "connIdle": 300, "uplinkOnly": 1, "downlinkOnly": 1, "bufferSize": 512}}}
})";

std::vector<std::string> StandIns() {
  using conf::testing::TestRecord;
  std::vector<std::string> out;
  // The "log" and "policy" sections are read by their own modules' records.
  (void)app::log::RegisterLogger();
  (void)app::policy::RegisterPolicy();
  for (auto* reg : {&conf::InboundConfigs(), &conf::OutboundConfigs(), &conf::SectionConfigs()}) {
    for (const auto& name : reg->Names()) {
      if (reg->IsImplemented(name)) continue;
      if (reg->Register(name, [name] { return std::make_unique<TestRecord>(name); }).ok()) out.push_back(name);
    }
  }
  if (conf::NewStreamSettings().ok() == false) {
    (void)conf::RegisterStreamSettings([] { return std::make_unique<conf::testing::TestStreamRecord>(); });
    out.push_back("streamSettings");
  }
  return out;
}

// Nanoseconds per call of `f`, over about `budget` of repetitions.
template <typename F>
double Measure(F&& f, std::chrono::milliseconds budget) {
  for (int i = 0; i < 20; ++i) f();  // warm up
  size_t n = 0;
  auto start = Clock::now();
  auto end = start + budget;
  Clock::time_point now;
  do {
    for (int i = 0; i < 50; ++i) f();
    n += 50;
    now = Clock::now();
  } while (now < end);
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  auto budget = std::chrono::milliseconds(quick ? 200 : 2000);
  std::string doc = kDocument;

  auto stand_ins = StandIns();
  auto check = conf::LoadJsonLenient(doc);
  if (!check.ok()) {
    std::fprintf(stderr, "conf_bench: the document does not load: %s\n", check.error().String().c_str());
    return 1;
  }

  volatile size_t sink = 0;
  double parse = Measure([&] { sink = sink + boost::json::parse(doc).as_object().size(); }, budget);
  double strip_parse = Measure([&] { sink = sink + boost::json::parse(conf::StripComments(doc)).as_object().size(); }, budget);
  double load = Measure([&] { sink = sink + conf::LoadJsonLenient(doc)->Outbound.size(); }, budget);

  std::printf("document: %zu bytes, %zu inbound(s), %zu outbounds, %zu App records\n", doc.size(),
              check->Inbound.size(), check->Outbound.size(), check->App.size());
  std::printf("stand-in records for modules not linked in:");
  for (const auto& s : stand_ins) std::printf(" %s", s.c_str());
  std::printf("\n");
  std::printf("%-38s %9.1f us  %7.1f MB/s  1.00x (baseline)\n", "Boost.JSON parse", parse / 1000, doc.size() * 1e3 / parse);
  std::printf("%-38s %9.1f us  %7.1f MB/s  %.2fx\n", "strip comments + Boost.JSON parse", strip_parse / 1000,
              doc.size() * 1e3 / strip_parse, strip_parse / parse);
  std::printf("%-38s %9.1f us  %7.1f MB/s  %.2fx\n", "load and build (json loader)", load / 1000, doc.size() * 1e3 / load,
              load / parse);
  return 0;
}
