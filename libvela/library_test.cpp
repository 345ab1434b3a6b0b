// libVela.so as the client uses it: opened with dlopen, its four entry points found with dlsym,
// arguments and results in the Base64 envelope. The latency measurements run real core
// instances against HTTP servers on loopback, five at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libvela/testing/library.h"

namespace kh::vela {
namespace {

namespace json = boost::json;
using test::Library;
using test::ProbeDocument;

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A private directory, removed with its contents.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/kh-vela-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string path;
};

TEST(VelaLibrary, ExportsExactlyTheFourEntryPoints) {
  const char* lib = std::getenv("KH_VELA_LIBRARY");
  ASSERT_NE(lib, nullptr);
  std::set<std::string> names;
  std::istringstream nm(Output(std::string("nm -D --defined-only ") + lib));
  for (std::string line; std::getline(nm, line);) {
    std::istringstream fields(line);
    std::string value, type, name;
    fields >> value >> type >> name;
    if (!name.empty()) names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"CGoConvertShareLinksToVelaJson", "CGoGetFreePorts", "CGoPing",
                                          "CGoVelaVersion"}));
  // The same from the dynamic symbol table as readelf reads it: the four are global functions,
  // and no other defined symbol is global or weak.
  std::istringstream re(Output(std::string("readelf -W --dyn-syms ") + lib));
  int globals = 0;
  for (std::string line; std::getline(re, line);) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    f >> num >> value >> size >> type >> bind >> vis >> ndx >> name;
    if (ndx == "UND" || name.empty() || (bind != "GLOBAL" && bind != "WEAK")) continue;
    EXPECT_TRUE(names.count(name)) << line;
    EXPECT_EQ(type, "FUNC") << line;
    ++globals;
  }
  EXPECT_EQ(globals, 4);
}

TEST(VelaLibrary, VersionAndFreePorts) {
  Library lib;
  ASSERT_TRUE(lib.ok()) << lib.error();
  auto v = lib.Version();
  ASSERT_TRUE(v.success) << v.raw;
  ASSERT_TRUE(v.data.is_string()) << v.raw;
  EXPECT_TRUE(std::regex_match(std::string(v.data.get_string()), std::regex(R"(\d+\.\d+\.\d+)"))) << v.raw;

  auto p = lib.FreePorts(3);
  ASSERT_TRUE(p.success) << p.raw;
  const auto& ports = p.data.at("ports").as_array();
  ASSERT_EQ(ports.size(), 3u);
  std::set<int64_t> distinct;
  for (const auto& port : ports) {
    int64_t n = port.as_int64();
    distinct.insert(n);
    // The port is free: a listener can take it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(n));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << n;
    ::close(fd);
  }
  EXPECT_EQ(distinct.size(), 3u);
  for (long long bad : {0LL, -1LL, 65LL}) {
    auto e = lib.FreePorts(bad);
    EXPECT_FALSE(e.success) << bad;
    EXPECT_NE(e.error.find("from 1 to 64"), std::string::npos) << e.raw;
  }
}

TEST(VelaLibrary, ConversionEnvelopes) {
  Library lib;
  ASSERT_TRUE(lib.ok()) << lib.error();
  struct Case {
    std::string links;
    bool success;
    std::string protocolOrError;  // the first outbound's protocol, or a part of the error
  };
  const std::vector<Case> cases = {
      {"vless://27848e39-4a1b-4f3d-9c66-5e500b4d7a11@vless.example.test:443?type=tcp&security=tls&sni=vless.example.test#Mine",
       true, "vless"},
      {"  ss://YWVzLTI1Ni1nY206c2VjcmV0@203.0.113.7:8388#Old%20one\r\n", true, "shadowsocks"},
      {"hy2://secret@hy.example.test:443#fast", false, "Hysteria 2"},
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0@203.0.113.7:8388?plugin=obfs-local#p", false, "plugin"},
      {"", false, "no share link"},
  };
  for (const auto& c : cases) {
    auto e = lib.Convert(c.links);
    EXPECT_EQ(e.success, c.success) << c.links << " -> " << e.raw;
    if (c.success) {
      ASSERT_TRUE(e.data.is_object()) << e.raw;
      EXPECT_EQ(e.data.at("outbounds").at(0).at("protocol"), json::value(c.protocolOrError)) << e.raw;
    } else {
      EXPECT_NE(e.error.find(c.protocolOrError), std::string::npos) << e.raw;
    }
  }
}

TEST(VelaLibrary, PingRefusesMalformedRequests) {
  Library lib;
  ASSERT_TRUE(lib.ok()) << lib.error();
  struct Case {
    std::string argument;  // as passed, not encoded again
    std::string error;
  };
  auto b64 = [](const std::string& s) { return test::Base64(s); };
  const std::vector<Case> cases = {
      {"{\"configPath\": \"/tmp/x.json\"}", "not Base64"},
      {b64("not json"), "not JSON"},
      {b64(R"(["configPath"])"), "JSON object"},
      {b64(R"({"url": "http://127.0.0.1/", "proxy": "socks5://127.0.0.1:1080"})"), "\"configPath\" is missing"},
      {b64(R"({"configPath": "/tmp/x", "url": "ftp://127.0.0.1/", "proxy": "socks5://127.0.0.1:1080"})"), "http://"},
      {b64(R"({"configPath": "/tmp/x", "url": "http://127.0.0.1/", "proxy": "http://127.0.0.1:1080"})"), "socks5://IP:port"},
      {b64(R"({"configPath": "/tmp/x", "url": "http://127.0.0.1/", "proxy": "socks5://localhost:1080"})"), "socks5://IP:port"},
      {b64(R"({"configPath": "/tmp/x", "url": "http://127.0.0.1/", "proxy": "socks5://127.0.0.1:1080", "timeout": 0})"),
       "\"timeout\""},
      {b64(R"({"configPath": "/tmp/x", "CONFIGPATH": "/tmp/y", "url": "http://127.0.0.1/", "proxy": "socks5://127.0.0.1:1"})"),
       "given twice"},
  };
  for (const auto& c : cases) {
    auto e = lib.Ping(c.argument);
    EXPECT_FALSE(e.success) << c.argument << " -> " << e.raw;
    EXPECT_NE(e.error.find(c.error), std::string::npos) << c.argument << " -> " << e.raw;
  }
}

// An HTTP/1.1 server on one loopback address that answers every request after `delay` with
// `status`, and notes the request targets it saw.
class HttpServer {
 public:
  HttpServer(const std::string& address, uint16_t port, std::chrono::milliseconds delay, int status)
      : delay_(delay), status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
             ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      ssize_t n;
      while (req.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0) req.append(buf, n);
      {
        std::lock_guard lock(mu_);
        std::istringstream line(req);
        std::string method, target;
        line >> method >> target;
        targets_.push_back(target);
      }
      std::this_thread::sleep_for(delay_);
      std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Probe\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
  std::chrono::milliseconds delay_;
  int status_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

int FreePort(const Library& lib) {
  auto e = lib.FreePorts(1);
  return e.success ? static_cast<int>(e.data.at("ports").at(0).as_int64()) : 0;
}

// A document that sends everything direct, resolving names with its own DNS client, whose only
// entry maps "probe.test" to `address`.
std::string DirectDocument(int socksPort, const std::string& address) {
  return ProbeDocument(socksPort,
                       R"([{"protocol": "freedom", "tag": "direct", "settings": {"domainStrategy": "UseIPv4"}}])",
                       R"("dns": {"hosts": {"probe.test": ")" + address + R"("}, "servers": []})");
}

json::object Request(const TempDir& dir, const std::string& config, int socksPort, const std::string& url) {
  return json::object{{"datDir", dir.path},
                      {"configPath", config},
                      {"timeout", 5},
                      {"url", url},
                      {"proxy", "socks5://127.0.0.1:" + std::to_string(socksPort)}};
}

TEST(VelaLibrary, PingMeasuresThroughTheDocumentsInbound) {
  Library lib;
  ASSERT_TRUE(lib.ok()) << lib.error();
  TempDir dir;
  HttpServer server("127.0.0.1", 0, std::chrono::milliseconds(0), 204);
  ASSERT_TRUE(server.bound());
  const int socks = FreePort(lib);
  const std::string config = dir.File("probe.json", DirectDocument(socks, "127.0.0.1"));
  const std::string url = "http://probe.test:" + std::to_string(server.port()) + "/generate_204";

  auto e = lib.Ping(Request(dir, config, socks, url));
  ASSERT_TRUE(e.success) << e.raw;
  ASSERT_TRUE(e.data.is_int64()) << e.raw;
  EXPECT_GE(e.data.get_int64(), 1) << e.raw;
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/generate_204"});

  // Failures of the measurement itself are a latency of -1 with the reason.
  struct Failure {
    std::string config;
    std::string url;
    std::string error;
  };
  const std::vector<Failure> failures = {
      {dir.path + "/absent.json", url, "absent.json"},
      {dir.File("bad.json", R"({"outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "Sideways"}}]})"),
       url, "refuses the document"},
      // Nothing listens there: the proxy cannot connect.
      {config, "http://127.0.0.1:" + std::to_string(FreePort(lib)) + "/", "SOCKS reply"},
  };
  for (const auto& f : failures) {
    auto r = lib.Ping(Request(dir, f.config, socks, f.url));
    EXPECT_TRUE(r.success) << r.raw;
    EXPECT_EQ(r.data, -1) << r.raw;
    EXPECT_NE(r.error.find(f.error), std::string::npos) << r.raw;
  }
}

// Five measurements at once, each through its own instance whose DNS client maps "probe.test" to
// its own server. An instance that resolved through another one's DNS client would reach another
// server: every server must see exactly its own request. The servers answer late, so that the
// five instances run side by side.
TEST(VelaLibrary, FivePingsAtOnceStayInTheirOwnInstances) {
  Library lib;
  ASSERT_TRUE(lib.ok()) << lib.error();
  TempDir dir;
  constexpr int kCount = 5;
  // One port for all five servers (on 127.0.0.11 to .15), so that only the name's address tells
  // them apart.
  std::vector<std::unique_ptr<HttpServer>> servers;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && servers.size() < kCount; ++attempt) {
    servers.clear();
    port = static_cast<uint16_t>(FreePort(lib));
    for (int i = 0; i < kCount; ++i) {
      auto s = std::make_unique<HttpServer>("127.0.0." + std::to_string(11 + i), port,
                                            std::chrono::milliseconds(300 + 50 * i), 200 + i);
      if (!s->bound()) break;
      servers.push_back(std::move(s));
    }
  }
  ASSERT_EQ(servers.size(), static_cast<size_t>(kCount));

  std::vector<json::object> requests;
  for (int i = 0; i < kCount; ++i) {
    const int socks = FreePort(lib);
    const std::string config =
        dir.File("probe" + std::to_string(i) + ".json", DirectDocument(socks, "127.0.0." + std::to_string(11 + i)));
    requests.push_back(Request(dir, config, socks, "http://probe.test:" + std::to_string(port) + "/from-" + std::to_string(i)));
  }
  std::vector<test::Envelope> results(kCount);
  std::barrier start(kCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] {
      // Each thread opens the library itself, as every measurement worker of the client does.
      Library own;
      start.arrive_and_wait();
      results[i] = own.Ping(requests[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_TRUE(results[i].success) << i << ": " << results[i].raw;
    EXPECT_GE(results[i].data.is_int64() ? results[i].data.get_int64() : -1, 1) << i << ": " << results[i].raw;
    EXPECT_EQ(servers[i]->Targets(), std::vector<std::string>{"/from-" + std::to_string(i)}) << "server " << i;
  }
}

}  // namespace
}  // namespace kh::vela
