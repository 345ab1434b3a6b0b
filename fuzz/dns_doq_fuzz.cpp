// The DNS client's DNS over QUIC reader and the QUIC endpoint's stream data, against the project's
// DoQ test server on loopback whose answers come from the input.
//
// The input is cut at 0xff 0x00 pairs into answers, one per query stream in turn (the queries of
// "test." for A and AAAA): the stream data as sent, its 2-byte length included, so that the
// client's framing is fuzzed too. Each answer gets the ID of the query it answers (the two bytes
// after the length), and an empty one resets its stream instead. One QUIC connection serves every input (as the client keeps it), so
// the run stays fast; a query ends with addresses or an error, never a crash, and never later than
// its time limit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/app/dns/nameserver.h"
#include "core/transport/internet/tls/verify.h"
#include "tests/peers/doq_server/doq_server.h"
#include "fuzz/dns_query.h"
#include "fuzz/fuzz_util.h"

using namespace kh;
using namespace kh::app::dns;
namespace asio = boost::asio;

namespace {

// The answers of the current input, handed out one per query.
std::vector<std::vector<uint8_t>> g_answers;
size_t g_next = 0;

std::optional<std::vector<uint8_t>> Answer(std::span<const uint8_t> query) {
  if (g_answers.empty()) return std::nullopt;  // never answered: the query's time limit ends it
  std::vector<uint8_t> a = g_answers[g_next++ % g_answers.size()];
  if (a.size() >= 4 && query.size() >= 2) std::copy_n(query.begin(), 2, a.begin() + 2);
  return a;
}

struct World {
  asio::io_context io;
  std::filesystem::path dir;
  std::shared_ptr<peers::DoqServer> server;
  std::shared_ptr<DoQServer> client;

  World() {
    fuzz::SilenceLogs();
    dir = std::filesystem::temp_directory_path() / ("kh_doq_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = (dir / "server").string();
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + d +
                            ".key -out " + d + ".pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1" +
                            " -addext basicConstraints=critical,CA:FALSE 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) Fail("openssl req failed");
    std::ifstream f(d + ".pem");
    std::string pem((std::istreambuf_iterator<char>(f)), {});
    auto deps = std::make_shared<ServerDeps>();
    deps->executor = io.get_executor();
    auto roots = tls::TrustStore::FromPem({pem}, false);
    if (!roots.ok()) Fail("test root not loaded");
    deps->tls_roots = *roots;
    peers::DoqServerOptions o;
    o.cert_file = d + ".pem";
    o.key_file = d + ".key";
    o.answer = Answer;
    o.frame_answers = false;
    auto s = peers::DoqServer::Start(io.get_executor(), o);
    if (!s.ok()) Fail(s.error().String());
    server = *s;
    auto c = DoQServer::New("quic+local://127.0.0.1:" + std::to_string(server->port()), CacheSettings{.DisableCache = true},
                            deps);
    if (!c.ok()) Fail(c.error().String());
    client = *c;
  }
  ~World() { std::filesystem::remove_all(dir); }

  [[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "dns_doq_fuzz: %s\n", why.c_str());
    std::filesystem::remove_all(dir);
    std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Removed at exit with its certificate directory.
  static World world;
  g_answers = fuzz::SplitPieces(std::span(data, size));
  g_next = 0;
  fuzz::QueryTest(world.io, world.client, std::chrono::milliseconds(50));
  // Whatever the query left ready (a stream's reset, the server's bookkeeping) runs now.
  world.io.poll();
  return 0;
}
