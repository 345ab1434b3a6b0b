// The REALITY client and the project's REALITY server against a real website: nginx with the
// test PKI's certificate, speaking HTTP/2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/transport/internet/reality/reality.h"
#include "core/transport/internet/reality/spider.h"
#include "core/transport/internet/reality/test_util.h"
#include "core/transport/internet/tls/testing/pki.h"
#include "core/transport/internet/tls/testing/process.h"

namespace kh::reality {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tls::testing::FreePort;
using tls::testing::HaveProgram;
using tls::testing::Process;
using tls::testing::ScriptPki;

const ScriptPki& pki() { return ScriptPki::Get(); }

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Nginx {
 public:
  Nginx() : dir_(fs::temp_directory_path() / ("kh_reality_nginx_" + std::to_string(::getpid()))) {
    fs::create_directories(dir_ / "logs");
    port_ = FreePort();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off; master_process off; pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "logs/error.log").string() << " info;\n"
         << "events { worker_connections 64; }\n"
         << "http { log_format spider '$request_uri|$http_referer|$http_cookie';\n"
         << " access_log " << (dir_ / "logs/access.log").string() << " spider;\n"
         << " client_body_temp_path " << dir_.string() << "/body;\n"
         << " proxy_temp_path " << dir_.string() << "/proxy; fastcgi_temp_path " << dir_.string() << "/fcgi;\n"
         << " uwsgi_temp_path " << dir_.string() << "/uwsgi; scgi_temp_path " << dir_.string() << "/scgi;\n"
         << " server { listen 127.0.0.1:" << port_ << " ssl http2;\n"
         << "  ssl_certificate " << pki().Path("chain.pem") << "; ssl_certificate_key " << pki().Path("leaf.key")
         << ";\n"
         << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
         << "  location / { default_type text/html;\n"
         << "   return 200 '<a href=\"/news\">n</a><a href=\"https://leaf.test/about\">a</a>"
            "<a href=\"/logo.png\">l</a>'; } } }\n";
    conf.close();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string()});
    // nginx writes nothing when it is ready: wait until its port answers.
    for (int i = 0; i < 100 && !Listening(); ++i) ::usleep(50000);
  }
  ~Nginx() {
    process_->Stop();
    fs::remove_all(dir_);
  }
  uint16_t port() const { return port_; }
  std::string AccessLog() const { return ReadText(dir_ / "logs/access.log"); }
  std::string ErrorLog() const { return ReadText(dir_ / "logs/error.log"); }

 private:
  bool Listening() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }
  fs::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

std::shared_ptr<peers::RealityServer> Server(const testing::ServerKey& key, uint16_t dest_port) {
  peers::RealityServerOptions o;
  o.private_key = key.private_key;
  o.short_ids = {{0xab}};
  o.server_names = {"leaf.test"};
  o.dest_host = "127.0.0.1";
  o.dest_port = dest_port;
  return *peers::NewRealityServer(o);
}

std::shared_ptr<const Config> Settings(const testing::ServerKey& key, const std::string& short_id,
                                       const std::string& spider_x) {
  auto c = testing::BuildSettings(R"({"publicKey":")" + key.public_b64 + R"(","serverName":"leaf.test","shortId":")" +
                                  short_id + R"(","spiderX":")" + spider_x + R"("})");
  EXPECT_TRUE(c.ok()) << c.error().String();
  std::ifstream in(pki().Path("root.pem"));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return testing::WithRoots(*c, *tls::TrustStore::FromPem({pem}, false));
}

TEST(RealityNginx, UnknownShortIdIsForwardedAndRefused) {
  ASSERT_TRUE(pki().ok());
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx not installed";
  Nginx nginx;
  auto key = testing::NewServerKey();
  auto out = testing::DialOnce(Server(key, nginx.port()), Settings(key, "cd", "/?r=100-101"));
  ASSERT_FALSE(out.client.ok()) << nginx.ErrorLog();
  EXPECT_THAT(out.client.error().String(), HasSubstr("REALITY: processed invalid connection"));
  EXPECT_FALSE(out.server_stream);
}

TEST(RealityNginx, RecognisedClientIsNotForwarded) {
  ASSERT_TRUE(pki().ok());
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx not installed";
  Nginx nginx;
  auto key = testing::NewServerKey();
  auto out = testing::DialOnce(Server(key, nginx.port()), Settings(key, "ab", "/"));
  ASSERT_TRUE(out.client.ok()) << out.client.error().String();
  EXPECT_TRUE(out.verified);
  EXPECT_EQ(nginx.AccessLog(), "");
}

// The spider browses the real site over the forwarded connection: the start page with a padding
// cookie, then crawlers on the site-local links it found, each request with the previous page as
// Referer.
TEST(RealityNginx, SpiderFetchesPages) {
  ASSERT_TRUE(pki().ok());
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx not installed";
  Nginx nginx;
  auto key = testing::NewServerKey();
  auto out = testing::DialOnce(Server(key, nginx.port()), Settings(key, "cd", "/start?p=5-6&c=2-3&t=2-3&i=1-2"));
  ASSERT_FALSE(out.client.ok());
  std::string log = nginx.AccessLog();
  std::vector<std::vector<std::string>> requests;  // path, Referer, Cookie
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream ls(line);
    for (std::string f; std::getline(ls, f, '|');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 3u) << line;
    requests.push_back(fields);
  }
  // One first request and two crawlers with two requests each.
  ASSERT_EQ(requests.size(), 5u) << log << nginx.ErrorLog();
  // The first request has no Referer; the path sets are per process and server name, so earlier
  // dials to the same name may have taught other paths than the start path.
  EXPECT_EQ(requests[0][1], "-");
  const std::string first_url = "https://leaf.test" + requests[0][0];
  int with_first_referer = 0;
  for (const auto& r : requests) {
    SCOPED_TRACE(r[0]);
    // Only the start path and the site-local links without a dot are asked for.
    EXPECT_TRUE(r[0] == "/start" || r[0] == "/news" || r[0] == "/about" || r[0] == "/");
    EXPECT_EQ(r[2], "padding=00000");
    with_first_referer += r[1] == first_url;
  }
  EXPECT_GE(with_first_referer, 2);  // each crawler starts from the first page
  // The start path and the two site-local links without a dot were learned.
  EXPECT_GE(PathSets::Process().Size("leaf.test"), 3u);
}

}  // namespace
}  // namespace kh::reality
