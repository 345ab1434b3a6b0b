// Test helpers of the REALITY tests: server keys, settings built from JSON text, and one REALITY
// dial against an in-process REALITY server over a loopback TCP connection.
#pragma once

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>

#include "core/common/stream/socket_stream.h"
#include "core/transport/internet/reality/reality.h"
#include "core/transport/internet/tls/client.h"
#include "tests/peers/tls_server/tls_server.h"

namespace kh::reality::testing {

// One X25519 key pair in the two forms the tests need: raw private bytes for the server and public
// key text for the client's settings.
struct ServerKey {
  std::array<uint8_t, 32> private_key{};
  std::string public_b64;  // unpadded URL-safe Base64 of the public key
};

inline std::string EncodeBase64RawUrl(ByteView b) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For a 32-byte key the
  // buffer is 4 * 11 + 1 = 45 characters, 44 are kept after the call, and dropping one "=" leaves
  // 43.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

inline ServerKey NewServerKey() {
  ServerKey k;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(key, k.private_key.data(), &n);
  uint8_t pub[32];
  // The length is both input and output of the raw key calls, so it is set back to the buffer size
  // before the second one.
  n = 32;
  EVP_PKEY_get_raw_public_key(key, pub, &n);
  k.public_b64 = EncodeBase64RawUrl(ByteView(pub, 32));
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return k;
}

// Malformed JSON makes boost::json::parse throw, while settings that are rejected later come back
// as an error result.
inline Result<std::shared_ptr<const Config>> BuildSettings(std::string_view json_text) {
  auto parsed = ParseRealitySettings(boost::json::parse(json_text));
  if (!parsed) return parsed.error();
  return parsed->Build();
}

// A copy of `c` whose ordinary certificate check trusts `roots` only.
inline std::shared_ptr<const Config> WithRoots(const std::shared_ptr<const Config>& c,
                                               std::shared_ptr<const tls::TrustStore> roots) {
  auto copy = std::make_shared<Config>(*c);
  copy->roots = std::move(roots);
  return copy;
}

// Each side fills in its own fields. After a failed dial, verified stays false and session_id
// stays empty, so check client first.
struct DialOutcome {
  Result<void> client;                 // the dial's result
  bool verified = false;
  Bytes session_id;                    // as sent in the ClientHello
  Result<void> server;                 // AcceptReality's result
  bool server_stream = false;          // AcceptReality gave a stream (authorised)
};

// Runs a REALITY dial against AcceptReality on a loopback connection. `client_then` and
// `server_then` continue on the secured streams when both sides have one.
using ClientThen = std::function<Task<void>(UConn&)>;
using ServerThen = std::function<Task<void>(tls::SecureStream&)>;

inline DialOutcome DialOnce(std::shared_ptr<peers::RealityServer> server, std::shared_ptr<const Config> config,
                            ClientThen client_then = {}, ServerThen server_then = {}) {
  namespace asio = boost::asio;
  // Both sides run as coroutines on this one context and in the calling thread, so they write to
  // out without a lock.
  asio::io_context io;
  DialOutcome out;
  // Port 0 lets the system choose a free port, which is read back below. The acceptor already
  // listens once constructed, so the client can connect before async_accept has started.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto ep = acceptor.local_endpoint();
  auto server_task = [&]() -> Task<void> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.server = Error(ec);
      co_return;
    }
    auto s = co_await peers::AcceptReality(server, std::make_unique<stream::TcpStream>(std::move(sock)));
    if (!s) {
      out.server = s.error();
      co_return;
    }
    out.server = Ok();
    // A successful accept without a stream is a valid outcome: server is Ok while server_stream
    // stays false, which lets a test tell it from a failed accept.
    if (!*s) co_return;
    out.server_stream = true;
    if (server_then) co_await server_then(**s);
    (*s)->close();
  };
  auto client_task = [&]() -> Task<void> {
    asio::ip::tcp::socket sock(io);
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.client = Error(ec);
      co_return;
    }
    net::Destination dest;
    dest.address = net::Address::IPv4({127, 0, 0, 1});
    dest.port = ep.port();
    dest.network = net::Network::TCP;
    auto tcp = std::make_unique<stream::TcpStream>(std::move(sock));
    // The destination passed here is the loopback endpoint itself; the config is shared, not
    // consumed, so a caller can dial with it again.
    auto c = co_await UClient(std::move(tcp), config, Context(), dest);
    if (!c) {
      out.client = c.error();
      co_return;
    }
    out.client = Ok();
    out.verified = (*c)->verified();
    ByteView hello = (*c)->engine()->raw_client_hello();
    // Copies the 32 session ID bytes out of the raw ClientHello while the stream that provides it
    // is still alive; the outcome outlasts that stream.
    out.session_id.assign(hello.begin() + kSessionIdOffset, hello.begin() + kSessionIdOffset + 32);
    // Depends on the client's dial alone. The hook finishes before the stream is closed, so it
    // must not keep the reference it is given.
    if (client_then) co_await client_then(**c);
    (*c)->close();
  };
  asio::co_spawn(io, server_task, asio::detached);
  asio::co_spawn(io, client_task, asio::detached);
  // Returns once both coroutines and their pending operations are done. The tasks capture locals
  // by reference, which holds only because nothing runs after this call; a hook that never
  // finishes blocks the test here.
  io.run();
  return out;
}

}  // namespace kh::reality::testing
