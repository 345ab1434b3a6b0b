// Settings records of the configuration document and the registries that make them by name.
//
// A `Record` is the JSON form of one protocol's "settings", of one polymorphic object ("type"
// plus "settings") or of one top-level section: it decodes itself from its JSON value and builds
// the internal settings the core's object creators take. Each module registers its records when
// it is linked in (explicit registration functions called at start-up, never static
// initialisers).
//
// Every registry is created with the complete list of names it knows. A name that no module has
// registered yet is still recognised: asking for it fails with "<what> "<name>" is not
// implemented yet" instead of passing silently, and a name outside the list fails with
// "unknown config id: <name>".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"
#include "core/core/config.h"
#include "core/infra/conf/json.h"

namespace kh::conf {

class Record {
 public:
  virtual ~Record() = default;
  // Reads the record's JSON value (an absent "settings" is given as an empty object).
  virtual Result<void> Decode(Decoder& d, const json::value& v) = 0;
  // Checks the record and turns it into the internal settings.
  virtual Result<core::TypedMessage> Build() const = 0;
};
using RecordPtr = std::unique_ptr<Record>;
using RecordCreator = std::function<RecordPtr()>;

// An inbound protocol of the "tunnel"/"dokodemo-door" kind implements this too: the loader copies
// its redirect-following flag into the receiver settings.
class RedirectFollower {
 public:
  virtual ~RedirectFollower() = default;
  virtual bool FollowRedirect() const = 0;
};

// An inbound protocol that takes its connections from elsewhere (the TUN device) and listens on
// nothing implements this: the loader then neither asks for nor checks "listen" and "port".
class WithoutListener {
 public:
  virtual ~WithoutListener() = default;
};

class ConfigRegistry {
 public:
  // `what` names the kind of name in messages ("outbound protocol"). Each entry of `kinds` lists
  // the names of one kind (aliases share one record type).
  ConfigRegistry(std::string what, std::vector<std::vector<std::string>> kinds);

  // Registers the record of `name`'s kind, under every name of that kind. Fails for a name the
  // registry does not know or a kind already registered.
  Result<void> Register(std::string_view name, RecordCreator creator);
  // Removes the kind of `name` again (for tests).
  void Unregister(std::string_view name);

  bool Knows(std::string_view name) const;
  bool IsImplemented(std::string_view name) const;
  // The names of every kind, in table order.
  std::vector<std::string> Names() const;

  // An empty record of `name` (looked up as given; callers lower-case protocol names).
  // "unknown config id: <name>" for a name outside the table; "<what> "<name>" is not
  // implemented yet" for a known name without a registered record.
  Result<RecordPtr> CreateConfig(std::string_view name) const;
  // CreateConfig, then Decode.
  Result<RecordPtr> LoadConfig(std::string_view name, Decoder& d, const json::value& v) const;

 private:
  std::string what_;
  std::vector<std::string> order_;
  std::map<std::string, size_t, std::less<>> kind_of_;
  std::vector<RecordCreator> creators_;  // by kind
};

// Inbound protocols: "tunnel" and "dokodemo-door", "http", "shadowsocks", "mixed" and "socks",
// "vless", "vmess", "trojan", "wireguard", "hysteria", "tun".
ConfigRegistry& InboundConfigs();
// Outbound protocols: "block" and "blackhole", "loopback", "direct" and "freedom", "http",
// "shadowsocks", "socks", "vless", "vmess", "trojan", "hysteria", "dns", "wireguard".
ConfigRegistry& OutboundConfigs();
// The block outbound's "response" types: "none", "http".
ConfigRegistry& BlockResponseConfigs();
// Balancer strategies: "random", "leastping", "roundrobin", "leastload".
ConfigRegistry& BalancerStrategyConfigs();
// Header types of the raw TCP transport: "none", "http".
ConfigRegistry& TcpHeaderConfigs();
// Stream mask types: "header-custom", "fragment", "sudoku".
ConfigRegistry& StreamMaskConfigs();
// Datagram mask types: "header-custom", "mkcp-legacy", "noise", "salamander", "sudoku", "xdns",
// "xicmp", "realm".
ConfigRegistry& DatagramMaskConfigs();
// Top-level sections owned by other modules, by their key as written in documents: "api",
// "metrics", "stats", "routing", "dns", "fakeDns", "observatory", "burstObservatory", "version",
// "geodata". ("log" and "policy" are decoded by the loader itself.)
ConfigRegistry& SectionConfigs();

// A polymorphic object {"type": name, "settings": {...}} of `registry`: the record of the type
// (lower-cased), decoded from "settings" (absent: {}).
Result<RecordPtr> LoadTyped(const ConfigRegistry& registry, Decoder& d, const json::value& v);

// "streamSettings" of inbound and outbound objects. Its module registers the record once; until
// then a document that gives stream settings fails with "streamSettings is not implemented yet".
class StreamSettingsRecord : public Record {
 public:
  // The security type's name ("tls", "reality", ...; "" for none).
  virtual std::string SecurityName() const = 0;
  // The socket option "dialerProxy" ("" when unset).
  virtual std::string DialerProxy() const = 0;
  // Sets the socket option "dialerProxy", creating the socket options when absent.
  virtual void SetDialerProxy(std::string tag) = 0;
};
using StreamSettingsCreator = std::function<std::unique_ptr<StreamSettingsRecord>()>;

Result<void> RegisterStreamSettings(StreamSettingsCreator creator);
void UnregisterStreamSettings();  // for tests
// An empty record, or "streamSettings is not implemented yet".
Result<std::unique_ptr<StreamSettingsRecord>> NewStreamSettings();

}  // namespace kh::conf
