// The query the DNS name-server targets make: the addresses of "test." (A and AAAA).
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/app/dns/nameserver.h"

namespace kh::fuzz {

// Runs the query on `io` until it ends: addresses (which must all be IPs) or an error. `limit` is
// the server's time limit for an unanswered family; a query still running well after it is a
// hang and traps.
inline void QueryTest(boost::asio::io_context& io, std::shared_ptr<app::dns::Server> server,
                      std::chrono::milliseconds limit) {
  bool done = false;
  boost::asio::co_spawn(io, [&done, server, limit]() -> Task<void> {
    auto r = co_await server->QueryIP(Context(), "test", {}, core::dns::IPOption{true, true, false}, limit);
    if (r)
      for (const auto& ip : r->IPs)
        if (!ip.IsIP()) __builtin_trap();
    done = true;
  }, boost::asio::detached);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit * 2 + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
  if (!done) __builtin_trap();
}

}  // namespace kh::fuzz
