// Settings of the DNS client (the "dns" section of the configuration document).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/geodata/rules.h"
#include "core/common/net/address.h"
#include "core/core/config.h"

namespace kh::app::dns {

enum class QueryStrategy : int32_t { USE_IP = 0, USE_IP4 = 1, USE_IP6 = 2, USE_SYS = 3 };

// "useip4"/"use_ipv4"/... -> USE_IP4, the same with 6 -> USE_IP6, "usesys"/"use_system"/... ->
// USE_SYS, anything else USE_IP (compared in lower case).
QueryStrategy ParseQueryStrategy(std::string_view text);

struct HostMapping {
  geodata::DomainRule domain;
  std::vector<std::vector<uint8_t>> ip;  // 4 or 16 bytes each
  // An alias: the name to look up instead; "#" + decimal number answers with that response code.
  std::string proxied_domain;
};

struct NameServer {
  net::Endpoint address;
  std::vector<uint8_t> client_ip;  // 0, 4 or 16 bytes
  bool skipFallback = false;
  std::vector<geodata::DomainRule> domain;
  std::vector<std::string> domain_texts;  // the rule texts, for logs
  std::vector<geodata::IPRule> expected_ip;
  std::vector<geodata::IPRule> unexpected_ip;
  QueryStrategy query_strategy = QueryStrategy::USE_IP;
  bool actPrior = false;
  bool actUnprior = false;
  std::string tag;
  uint64_t timeoutMs = 0;  // 0: 4 seconds
  std::optional<bool> disableCache;
  std::optional<bool> serveStale;
  std::optional<uint32_t> serveExpiredTTL;
  bool finalQuery = false;
  uint32_t policyID = 0;
};

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.dns.Config");
  std::vector<NameServer> name_server;
  std::vector<uint8_t> client_ip;
  std::vector<HostMapping> static_hosts;
  std::string tag;
  bool disableCache = false;
  bool serveStale = false;
  uint32_t serveExpiredTTL = 0;
  QueryStrategy query_strategy = QueryStrategy::USE_IP;
  bool disableFallback = false;
  bool disableFallbackIfMatch = false;
  bool enableParallelQuery = false;
};

}  // namespace kh::app::dns
