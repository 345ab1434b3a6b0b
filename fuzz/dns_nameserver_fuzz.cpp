// The DNS client's readers of name-server answers, over UDP and TCP, against a hostile server.
//
// The first byte picks UDP (even) or TCP (odd). A query for "test." (A and AAAA) goes through a
// dispatcher whose flow is played by the input: over UDP the rest of the input is a list of
// datagrams separated by 0xff 0x00 pairs, over TCP it is the byte stream of the answer. The ID of
// each answer is set to a query's, so that the reader goes past the ID lookup into the question
// check and the records. The query ends with addresses or an error, never a crash, and never
// later than its time limit.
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

// Plays the server: reads the queries of each flow and answers with the input's bytes.
class ScriptDispatcher final : public fuzz::PlayedDispatcher {
 public:
  ScriptDispatcher(Executor ex, std::span<const uint8_t> script, bool tcp) : ex_(std::move(ex)), script_(script), tcp_(tcp) {}
  Result<pipe::Link> Dispatch(kh::Context, net::Destination) override {
    auto [in, out] = pipe::NewLinkPair();
    auto link = std::make_shared<pipe::Link>(std::move(out));
    asio::co_spawn(ex_, tcp_ ? Tcp(link, script_) : Udp(link, script_), asio::detached);
    return std::move(in);
  }

 private:
  static Task<void> Udp(std::shared_ptr<pipe::Link> link, std::span<const uint8_t> script) {
    // The queries of both families, then every datagram, each given the next query's ID in turn.
    std::vector<std::array<uint8_t, 2>> ids;
    while (ids.size() < 2) {
      auto mb = co_await link->Reader->ReadMultiBuffer();
      if (!mb) break;
      for (const auto& b : *mb)
        if (b.Len() >= 2) ids.push_back({b.Bytes()[0], b.Bytes()[1]});
    }
    size_t n = 0;
    for (auto& d : fuzz::SplitPieces(script)) {
      if (d.size() >= 2 && !ids.empty()) std::copy_n(ids[n++ % ids.size()].begin(), 2, d.begin());
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, d);
      if (!co_await link->Writer->WriteMultiBuffer(std::move(mb))) break;
    }
    (void)link->Writer->Close();
  }
  static Task<void> Tcp(std::shared_ptr<pipe::Link> link, std::span<const uint8_t> script) {
    std::vector<uint8_t> query;
    while (query.size() < 4) {
      auto mb = co_await link->Reader->ReadMultiBuffer();
      if (!mb) break;
      for (const auto& b : *mb) query.insert(query.end(), b.Bytes().begin(), b.Bytes().end());
    }
    std::vector<uint8_t> stream(script.begin(), script.end());
    if (stream.size() >= 4 && query.size() >= 4) std::copy_n(query.begin() + 2, 2, stream.begin() + 2);
    // In two writes, so that the length and the message may arrive apart.
    const size_t cut = stream.size() / 3;
    for (auto part : {std::span(stream).first(cut), std::span(stream).subspan(cut)}) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, part);
      if (!co_await link->Writer->WriteMultiBuffer(std::move(mb))) break;
    }
    (void)link->Writer->Close();
  }

  Executor ex_;
  std::span<const uint8_t> script_;
  bool tcp_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  if (size == 0) return 0;
  const bool tcp = data[0] & 1;
  asio::io_context io;
  auto deps = std::make_shared<ServerDeps>();
  deps->executor = io.get_executor();
  deps->dispatcher = std::make_shared<ScriptDispatcher>(io.get_executor(), std::span(data + 1, size - 1), tcp);
  const auto dest = tcp ? net::TCPDestination(net::ParseAddress("192.0.2.53"), 53)
                        : net::UDPDestination(net::ParseAddress("192.0.2.53"), 53);
  std::shared_ptr<CachedServer> server;
  if (tcp)
    server = std::make_shared<TCPServer>(dest, false, CacheSettings{.DisableCache = true}, deps);
  else
    server = std::make_shared<UDPServer>(dest, CacheSettings{.DisableCache = true}, deps);
  // A family left unanswered ends at the time limit (the reader does not give up earlier).
  fuzz::QueryTest(io, server, std::chrono::milliseconds(20));
  server->Close();
  io.restart();
  io.run_for(std::chrono::seconds(1));
  return 0;
}
