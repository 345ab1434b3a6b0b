// DNS over QUIC against the project's DoQ test server on loopback, with test certificates made by
// the openssl command line.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/app/dns/dns.h"
#include "core/infra/conf/registry.h"
#include "core/transport/internet/tls/verify.h"
#include "tests/peers/doq_server/doq_server.h"

namespace kh::app::dns {
namespace {

namespace asio = boost::asio;

// The server's table: host1.test (A and AAAA), n1..n12.test (A); swap.test is answered as if the
// question had been other.test; silent.test is never answered and reset.test has its stream
// reset; everything else is NXDOMAIN.
std::optional<std::vector<uint8_t>> Answer(std::span<const uint8_t> wire) {
  // An unreadable query, or one without exactly one question, gets the empty result, the same one
  // that resets the stream for reset.test.
  auto q = Parse(wire);
  if (!q.ok() || q->Questions.size() != 1) return std::vector<uint8_t>{};
  Message m;
  // Copying the head carries the query's ID into the answer.
  m.Head = q->Head;
  m.Head.Response = true;
  m.Head.RecursionAvailable = true;
  m.Questions = q->Questions;
  const std::string name = LowerName(q->Questions[0].Name);
  uint16_t type = q->Questions[0].Type;
  if (name == "silent.test.") return std::nullopt;
  if (name == "reset.test.") return std::vector<uint8_t>{};
  auto add = [&](std::vector<uint8_t> ip) {
    m.Answers.push_back(Resource{m.Questions[0].Name, type, kClassINET, 300, std::move(ip)});
  };
  if (name == "host1.test." && type == kTypeA) {
    add({10, 0, 0, 1});
  } else if (name == "host1.test." && type == kTypeAAAA) {
    add({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  } else if (name.size() > 7 && name[0] == 'n' && name.ends_with(".test.") && type == kTypeA) {
    // Conversion stops at the dot: "n12.test." gives 12 and the address 10.2.0.12.
    add({10, 2, 0, static_cast<uint8_t>(std::atoi(name.c_str() + 1))});
  } else if (name == "swap.test." && type == kTypeA) {
    // Changed before add, which copies the question's name into the record, so both the question
    // and the answer speak of other.test.
    m.Questions[0].Name = "other.test.";
    add({10, 9, 9, 9});
  } else if (type == kTypeA || type == kTypeAAAA) {
    // Also reached by a known name asked for a type it lacks, such as AAAA for n1.test.
    m.Head.RCode = kRCodeNameError;
  }
  auto out = Pack(m);
  return out.ok() ? *out : std::vector<uint8_t>{};
}

// Runs an io_context on a second thread, which carries both the test server and the DNS client.
// The test thread hands work over with OnIo or co_spawn and blocks on futures.
class DoqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)RegisterDns(); }

  void SetUp() override {
    // The work guard already exists as a member, so run() does not return while there is nothing
    // to do yet.
    thread_ = std::thread([this] { io_.run(); });
    deps_ = std::make_shared<ServerDeps>();
    deps_->executor = io_.get_executor();
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("kh_doq_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // Two self-signed certificates for 127.0.0.1: the one the server presents and, for the
    // refusal case, one the client trusts instead.
    for (const char* name : {"server", "other"}) {
      std::string d = dir_.string() + "/" + name;
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + d +
                        ".key -out " + d + ".pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1" +
                        " -addext basicConstraints=critical,CA:FALSE 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    Trust("server");
    // Port 0 lets the system pick a free port, which StartServer then stores in port_.
    StartServer(0);
  }
  void TearDown() override {
    // The order matters: StopServer waits for the io thread, so it has to come while that thread
    // still runs.
    StopServer();
    if (dns_) {
      auto d = std::move(dns_);
      asio::post(io_, [d] {});
    }
    // Without the guard run() returns once the remaining work is done. If it were kept, the join
    // below would wait forever.
    work_.reset();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  void Trust(const std::string& name) {
    std::ifstream f(dir_ / (name + ".pem"));
    std::string pem((std::istreambuf_iterator<char>(f)), {});
    auto roots = tls::TrustStore::FromPem({pem}, false);
    ASSERT_TRUE(roots.ok());
    // Replaces the roots in the shared deps. DoQServer::Dial reads them on each dial, so a change
    // counts for connections made after it.
    deps_->tls_roots = *roots;
  }

  // Runs `f` on the io thread and waits for it.
  template <typename F>
  auto OnIo(F f) {
    // Blocks until f has run and passes on its result or exception, so f may capture locals by
    // reference. Called on the io thread itself it would wait for itself.
    return asio::post(io_, asio::use_future(std::move(f))).get();
  }

  void StartServer(uint16_t port) {
    peers::DoqServerOptions o;
    o.cert_file = (dir_ / "server.pem").string();
    o.key_file = (dir_ / "server.key").string();
    o.port = port;
    o.answer = Answer;
    auto s = OnIo([&] { return peers::DoqServer::Start(io_.get_executor(), o); });
    ASSERT_TRUE(s.ok()) << s.error().String();
    server_ = *s;
    // Read back from the server, because a request for port 0 does not tell which port was taken.
    port_ = OnIo([&] { return server_->port(); });
  }
  // Does nothing when no server is running. The last steps run on the io thread, where the server
  // does its work.
  void StopServer() {
    if (!server_) return;
    OnIo([&] {
      server_->Stop();
      server_.reset();
    });
  }

  // A DNS client with the server as its only name server; `extra` adds keys to the server entry.
  void Make(const std::string& extra = "") {
    conf::Decoder d;
    // The extra text lands inside the server object right after the address, so it has to begin
    // with a comma, as in ,"timeoutMs":300. The cache is off so that repeated lookups reach the
    // server.
    boost::json::value v = boost::json::parse(R"({"servers":[{"address":"quic+local://127.0.0.1:)" +
                                              std::to_string(port_) + "\"" + extra + R"(}],"disableCache":true})");
    auto rec = conf::SectionConfigs().LoadConfig("dns", d, v);
    ASSERT_TRUE(rec.ok()) << rec.error().String();
    auto built = (*rec)->Build();
    ASSERT_TRUE(built.ok());
    auto dns = DNS::New(static_cast<const Config&>(**built), deps_);
    ASSERT_TRUE(dns.ok()) << dns.error().String();
    dns_ = *dns;
  }

  std::string Lookup(const std::string& name, IPOption o = {true, false, false}) {
    auto d = dns_;
    return Ips(asio::co_spawn(io_, d->LookupIP(name, o), asio::use_future).get());
  }
  // Lookups started all at once; results in the order of `names`.
  std::vector<std::string> LookupAll(const std::vector<std::string>& names) {
    std::vector<std::future<Result<LookupResult>>> fs;
    auto d = dns_;
    // All lookups are started before the first result is awaited, so they overlap; collecting the
    // futures in order keeps the results in the order of names.
    for (const auto& n : names) fs.push_back(asio::co_spawn(io_, d->LookupIP(n, {true, false, false}), asio::use_future));
    std::vector<std::string> out;
    for (auto& f : fs) out.push_back(Ips(f.get()));
    return out;
  }
  // Joins the addresses with spaces, or returns the error text behind "error: ", so that tests can
  // compare a lookup as one string.
  static std::string Ips(const Result<LookupResult>& r) {
    if (!r.ok()) return "error: " + r.error().String();
    std::string s;
    for (const auto& ip : r->IPs) s += (s.empty() ? "" : " ") + net::IPText(ip);
    return s;
  }
  size_t Connections() { return OnIo([&] { return server_->connections(); }); }

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_ =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  std::thread thread_;
  ServerDepsPtr deps_;
  std::filesystem::path dir_;
  std::shared_ptr<peers::DoqServer> server_;
  uint16_t port_ = 0;
  std::shared_ptr<DNS> dns_;
};

TEST_F(DoqTest, LookupsShareOneConnectionAndSendIdZero) {
  Make();
  EXPECT_EQ(dns_->clients()[0]->Name(), "quic+local://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(Lookup("host1.test", {true, true, false}), "10.0.0.1 fd00::1");
  EXPECT_EQ(Lookup("host1.test", {false, true, false}), "fd00::1");
  std::string missing = Lookup("missing.test");
  // Response code 3 is the name error that Answer sets for unknown names.
  EXPECT_NE(missing.find("rcode: 3"), std::string::npos) << missing;
  EXPECT_EQ(Connections(), 1u);
  auto ids = OnIo([&] { return server_->query_ids(); });
  // Four queries in all: A and AAAA for the first lookup, AAAA for the second and A for the
  // missing name. DNS over QUIC requires ID 0, since the stream already ties an answer to its
  // query.
  EXPECT_EQ(ids, std::vector<uint16_t>(4, 0));
}

// The twelve lookups start with no connection open, so they also have to share a single dial. Each
// name has its own address, which would expose answers handed to the wrong query.
TEST_F(DoqTest, ConcurrentQueriesOnOneConnection) {
  Make();
  std::vector<std::string> names, want;
  for (int i = 1; i <= 12; ++i) {
    names.push_back("n" + std::to_string(i) + ".test");
    want.push_back("10.2.0." + std::to_string(i));
  }
  EXPECT_EQ(LookupAll(names), want);
  EXPECT_EQ(Connections(), 1u);
}

// The server goes away (closing its connections) and comes back on the same port: the next query
// dials a new connection.
TEST_F(DoqTest, ServerRestartIsRedialled) {
  Make();
  EXPECT_EQ(Lookup("n1.test"), "10.2.0.1");
  uint16_t port = port_;
  StopServer();
  // The same port is needed, because the client keeps the address that Make gave it.
  StartServer(port);
  EXPECT_EQ(Lookup("n2.test"), "10.2.0.2");
  // The count comes from the new server object, so it covers the redial alone.
  EXPECT_EQ(Connections(), 1u);
}

TEST_F(DoqTest, UntrustedCertificateIsRefused) {
  // The client now trusts a certificate other than the one the server presents, and the swap comes
  // before the first dial.
  Trust("other");
  Make();
  std::string r = Lookup("host1.test");
  EXPECT_NE(r.find("certificate"), std::string::npos) << r;
  // The refusal happens during the handshake, so the server must not have seen a query.
  EXPECT_TRUE(OnIo([&] { return server_->query_ids(); }).empty());
}

// The caller's deadline ends a query the server never answers; the connection goes on.
TEST_F(DoqTest, UnansweredQueryTimesOutAndTheConnectionStays) {
  Make(R"(,"timeoutMs":300)");
  std::string r = Lookup("silent.test");
  EXPECT_NE(r.find("deadline exceeded"), std::string::npos) << r;
  r = Lookup("reset.test");
  // A reset ends one stream on a connection that is still usable, so the error is reported without
  // a retry.
  EXPECT_NE(r.find("reset"), std::string::npos) << r;
  EXPECT_EQ(Lookup("n3.test"), "10.2.0.3");
  // Neither the timeout nor the reset may cost the connection: n3.test has to be answered over the
  // first one.
  EXPECT_EQ(Connections(), 1u);
}

TEST_F(DoqTest, AnswerToAnotherQuestionIsRefused) {
  Make();
  std::string r = Lookup("swap.test");
  // With every ID being 0, the question section is what shows that an answer belongs to another
  // query.
  EXPECT_NE(r.find("does not match"), std::string::npos) << r;
}

}  // namespace
}  // namespace kh::app::dns
