// The DNS client's DNS over HTTPS reader against a hostile server, over cleartext HTTP/2 ("h2c")
// so that the server's bytes reach the HTTP/2 client and the answer reader unencrypted. The
// dispatcher's flow waits for the client's preface and first request, then plays the input
// (everything the server sends, in pieces of a size the first byte picks) and ends. The query
// for "test." (A and AAAA) ends with addresses or an error, never a crash, and never later than
// its time limit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/app/dns/nameserver.h"
#include "core/common/buf/multi_buffer.h"
#include "fuzz/dns_query.h"
#include "fuzz/fuzz_util.h"

using namespace kh;
using namespace kh::app::dns;
namespace asio = boost::asio;

namespace {

class H2Dispatcher final : public fuzz::PlayedDispatcher {
 public:
  H2Dispatcher(Executor ex, std::span<const uint8_t> script, size_t piece) : ex_(std::move(ex)), script_(script), piece_(piece) {}
  Result<pipe::Link> Dispatch(kh::Context, net::Destination) override {
    auto [in, out] = pipe::NewLinkPair();
    asio::co_spawn(ex_, Serve(std::make_shared<pipe::Link>(std::move(out)), script_, piece_), asio::detached);
    return std::move(in);
  }

 private:
  static Task<void> Serve(std::shared_ptr<pipe::Link> link, std::span<const uint8_t> script, size_t piece) {
    // The preface with SETTINGS, then the first request.
    for (int reads = 0; reads < 2; ++reads)
      if (!co_await link->Reader->ReadMultiBuffer()) break;
    for (size_t at = 0; at < script.size(); at += piece) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, script.subspan(at, std::min(piece, script.size() - at)));
      if (!co_await link->Writer->WriteMultiBuffer(std::move(mb))) break;
    }
    (void)link->Writer->Close();
    // What the client still sends (SETTINGS ack, the second request, GOAWAY) is read to its end.
    while (co_await link->Reader->ReadMultiBuffer()) {
    }
  }

  Executor ex_;
  std::span<const uint8_t> script_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  if (size == 0) return 0;
  asio::io_context io;
  auto deps = std::make_shared<ServerDeps>();
  deps->executor = io.get_executor();
  deps->dispatcher = std::make_shared<H2Dispatcher>(io.get_executor(), std::span(data + 1, size - 1),
                                                    1 + static_cast<size_t>(data[0]) * 16);
  auto url = DoHServer::ParseUrl("h2c://dns.test/dns-query");
  if (!url) __builtin_trap();
  auto server = std::make_shared<DoHServer>(*url, CacheSettings{.DisableCache = true}, deps);
  fuzz::QueryTest(io, server, std::chrono::milliseconds(20));
  // Closing gives the session a grace timer to flush its GOAWAY; what is ready runs, the rest
  // goes with the io_context.
  server->Close();
  io.restart();
  io.poll();
  return 0;
}
