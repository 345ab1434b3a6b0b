// Test helpers of the router: a routing context with plain fields, and rule building from JSON.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/app/router/condition.h"
#include "core/app/router/conf.h"
#include "core/common/testing/run.h"
#include "core/core/features/routing.h"

namespace kh::app::router::testing {

struct FakeContext final : core::routing::Context {
  std::string inbound_tag;
  std::vector<net::Address> source_ips, local_ips, target_ips;
  net::Port source_port = 0, local_port = 0, target_port = 0;
  std::string domain;
  net::Network network = net::Network::TCP;
  std::string protocol, user;
  uint16_t vless_route = 0;
  std::map<std::string, std::string> attributes;
  bool skip_dns = false;

  std::string GetInboundTag() const override { return inbound_tag; }
  std::vector<net::Address> GetSourceIPs() const override { return source_ips; }
  net::Port GetSourcePort() const override { return source_port; }
  std::vector<net::Address> GetLocalIPs() const override { return local_ips; }
  net::Port GetLocalPort() const override { return local_port; }
  std::vector<net::Address> GetTargetIPs() const override { return target_ips; }
  net::Port GetTargetPort() const override { return target_port; }
  std::string GetTargetDomain() const override { return domain; }
  net::Network GetNetwork() const override { return network; }
  std::string GetProtocol() const override { return protocol; }
  std::string GetUser() const override { return user; }
  uint16_t GetVlessRoute() const override { return vless_route; }
  std::map<std::string, std::string> GetAttributes() const override { return attributes; }
  bool GetSkipDNSResolve() const override { return skip_dns; }
};

// Runs one pick to its end on a fresh event loop.
inline Result<core::routing::RoutePtr> PickNow(core::routing::Router& router, const core::routing::Context& ctx) {
  return kh::testing::RunTask(router.PickRoute(ctx));
}

inline net::Address IP(std::string_view text) { return net::ParseAddress(text); }

// The messages of an error chain joined by " > ", without component paths.
inline std::string Messages(const Error& e) {
  std::string out;
  for (Error cur = e; cur; cur = cur.Unwrap()) {
    if (cur.message().empty()) continue;
    if (!out.empty()) out += " > ";
    out += cur.message();
  }
  return out;
}

// A routing Config from the JSON text of a "routing" object; fails the test on error.
inline std::shared_ptr<const Config> ConfigOf(std::string_view json) {
  auto c = ConfigFromJson(json);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().String());
  return c.ok() ? *c : std::make_shared<const Config>();
}

}  // namespace kh::app::router::testing
