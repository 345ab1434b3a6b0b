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
  bool skip_fallback = false;
  std::vector<geodata::DomainRule> domain;
  std::vector<std::string> domain_texts;  // the rule texts, for logs
  std::vector<geodata::IPRule> expected_ip;
  std::vector<geodata::IPRule> unexpected_ip;
  QueryStrategy query_strategy = QueryStrategy::USE_IP;
  bool act_prior = false;
  bool act_unprior = false;
  std::string tag;
  uint64_t timeout_ms = 0;  // 0: 4 seconds
  std::optional<bool> disable_cache;
  std::optional<bool> serve_stale;
  std::optional<uint32_t> serve_expired_ttl;
  bool final_query = false;
  uint32_t policy_id = 0;
};

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.dns.Config");
  std::vector<NameServer> name_server;
  std::vector<uint8_t> client_ip;
  std::vector<HostMapping> static_hosts;
  std::string tag;
  bool disable_cache = false;
  bool serve_stale = false;
  uint32_t serve_expired_ttl = 0;
  QueryStrategy query_strategy = QueryStrategy::USE_IP;
  bool disable_fallback = false;
  bool disable_fallback_if_match = false;
  bool enable_parallel_query = false;
};

}  // namespace kh::app::dns
