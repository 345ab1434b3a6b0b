// DNS over QUIC test server: see doq_server.h.
#include "tests/peers/doq_server/doq_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/transport/internet/quic/connection.h"

namespace kh::peers {

namespace asio = boost::asio;

// Owned jointly by the server object and its coroutines, so a task that is still unwinding after
// the server is destroyed finds its state alive.
struct DoqServer::State {
  Executor ex;
  DoqServerOptions options;
  std::shared_ptr<quic::Listener> listener;
  std::vector<uint16_t> ids;
  size_t connections = 0;
  std::vector<quic::StreamPtr> unanswered;  // held open until the server stops
};

namespace {

// One query on one stream: 2-byte length, message; the answer framed the same way, then the end
// of the stream.
Task<void> ServeStream(std::shared_ptr<DoqServer::State> st, quic::StreamPtr s) {
  uint8_t len[2];
  if (!(co_await s->ReadFull(len)).ok()) co_return;
  // The length is big-endian: 0x01 0x2C announces 300 bytes.
  std::vector<uint8_t> query(static_cast<size_t>(len[0]) << 8 | len[1]);
  if (!(co_await s->ReadFull(query)).ok()) co_return;
  // Recorded before the answer is chosen, so queries that are reset or left hanging are listed
  // too. A message under 2 bytes has no ID and is not listed.
  if (query.size() >= 2) st->ids.push_back(static_cast<uint16_t>(query[0] << 8 | query[1]));
  // The function must be set; calling an empty std::function throws.
  auto answer = st->options.answer(query);
  // An engaged but empty answer means reset, while a missing one means silence, so the two tests
  // cannot be merged.
  if (answer && answer->empty()) {
    s->Reset(0x3);
    co_return;
  }
  if (!answer) {
    st->unanswered.push_back(s);
    co_return;
  }
  {
    std::vector<uint8_t> frame;
    // The length field has two bytes, so a framed answer may have at most 65535 bytes; 300 is sent
    // as 0x01 0x2C.
    if (st->options.frame_answers) frame = {static_cast<uint8_t>(answer->size() >> 8), static_cast<uint8_t>(answer->size())};
    frame.insert(frame.end(), answer->begin(), answer->end());
    (void)co_await s->Write(frame, true);
  }
  // Keep the stream until the client has read everything and finished its side.
  uint8_t rest[64];
  while (true) {
    auto n = co_await s->Read(rest);
    if (!n.ok() || *n == 0) break;
  }
}

Task<void> ServeConnection(std::shared_ptr<DoqServer::State> st, quic::ConnectionPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s.ok()) co_return;
    // A task per stream, so an unanswered or slow query does not hold up the others on the
    // connection.
    asio::co_spawn(st->ex, ServeStream(st, *s), asio::detached);
  }
}

Task<void> AcceptLoop(std::shared_ptr<DoqServer::State> st, std::shared_ptr<quic::Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    // Counted on acceptance, whether or not a query follows.
    ++st->connections;
    asio::co_spawn(st->ex, ServeConnection(st, *c), asio::detached);
  }
}

}  // namespace

Result<std::shared_ptr<DoqServer>> DoqServer::Start(Executor ex, DoqServerOptions options) {
  auto st = std::make_shared<State>();
  st->ex = ex;
  st->options = std::move(options);
  quic::ServerConfig cfg;
  cfg.cert_file = st->options.cert_file;
  cfg.key_file = st->options.key_file;
  cfg.alpn = {"doq"};
  auto l = quic::Listener::New(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), st->options.port), cfg);
  // Returns before anything is spawned, so a failed start leaves no task behind.
  if (!l.ok()) return l.error();
  st->listener = *l;
  asio::co_spawn(ex, AcceptLoop(st, *l), asio::detached);
  return std::shared_ptr<DoqServer>(new DoqServer(st));
}

DoqServer::~DoqServer() { Stop(); }

// Asks the listener rather than the options, which may hold 0 for a free port.
uint16_t DoqServer::port() const { return state_->listener->local_endpoint().port(); }

// Runs again from the destructor after an explicit call. The listener is closed but kept, so
// port() still has an object to ask.
void DoqServer::Stop() {
  if (state_->listener) state_->listener->Close();
  state_->unanswered.clear();
}

std::vector<uint16_t> DoqServer::query_ids() const { return state_->ids; }
size_t DoqServer::connections() const { return state_->connections; }

}  // namespace kh::peers
