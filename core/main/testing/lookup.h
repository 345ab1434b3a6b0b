// Test helper: starts a core from a document, looks a name up (IPv4) with its DNS client on the
// core's own event loop, and closes the core again.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/common/task/task.h"
#include "core/core/features/dns.h"
#include "core/core/instance.h"

namespace kh::testing {

inline Result<std::vector<net::Address>> LookupWithDocument(std::string_view document, std::string name) {
  auto instance = core::StartInstance("json", document);
  if (!instance.ok()) return instance.error();
  auto dns = (*instance)->GetFeature<core::dns::Client>();
  auto lookup = [dns, name]() -> Task<Result<core::dns::LookupResult>> {
    co_return co_await dns->LookupIP(name, core::dns::IPOption{.IPv4Enable = true});
  };
  auto r = boost::asio::co_spawn((*instance)->IoContext(), lookup(), boost::asio::use_future).get();
  (void)(*instance)->Close();
  if (!r.ok()) return r.error();
  return r->IPs;
}

}  // namespace kh::testing
