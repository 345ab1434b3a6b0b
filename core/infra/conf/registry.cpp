/*
 * Maps configuration names to creators of the records that decode them. Each registry has a fixed
 * set of names from construction, and creators are plugged in later through Register, so a name
 * can be known yet not implemented. A lookup goes from name to kind index to creator slot;
 * LoadConfig then lets the new record decode the JSON, and LoadTyped picks the name from the JSON
 * itself. Stream settings have no names and use a single creator slot instead. Nothing here locks,
 * so registering and unregistering must not overlap with lookups on other threads.
 */
#include "core/infra/conf/registry.h"

namespace kh::conf {

// Each inner list is one kind, and its names are aliases sharing one creator slot. For outbounds,
// "block" and "blackhole" both map to 0, "loopback" to 1, "direct" and "freedom" to 2.
ConfigRegistry::ConfigRegistry(std::string what, std::vector<std::vector<std::string>> kinds)
    : what_(std::move(what)) {
  for (auto& names : kinds) {
    // Taken before the slot is appended, so it is the index of the new slot.
    size_t kind = creators_.size();
    creators_.emplace_back();
    for (auto& name : names) {
      kind_of_.emplace(name, kind);
      // The move must come after the emplace above, which still needs the name for its key.
      order_.push_back(std::move(name));
    }
  }
}

// The slot belongs to the kind, so once "tunnel" is registered, "dokodemo-door" is refused as
// already registered.
Result<void> ConfigRegistry::Register(std::string_view name, RecordCreator creator) {
  auto it = kind_of_.find(name);
  if (it == kind_of_.end()) return Error::New(kCaller, what_, " \"", name, "\" is not known").AtError();
  if (creators_[it->second]) return Error::New(kCaller, what_, " \"", name, "\" is already registered").AtError();
  creators_[it->second] = std::move(creator);
  return {};
}

// Clears the creator for all aliases of the name while the name stays known; an unknown name is
// ignored.
void ConfigRegistry::Unregister(std::string_view name) {
  if (auto it = kind_of_.find(name); it != kind_of_.end()) creators_[it->second] = nullptr;
}

bool ConfigRegistry::Knows(std::string_view name) const { return kind_of_.count(name) != 0; }

bool ConfigRegistry::IsImplemented(std::string_view name) const {
  auto it = kind_of_.find(name);
  return it != kind_of_.end() && creators_[it->second] != nullptr;
}

std::vector<std::string> ConfigRegistry::Names() const { return order_; }

// Keeps two failures apart: a name outside the fixed set, and a known one whose slot is still
// empty.
Result<RecordPtr> ConfigRegistry::CreateConfig(std::string_view name) const {
  auto it = kind_of_.find(name);
  if (it == kind_of_.end()) return Error::New(kCaller, "unknown config id: ", name);
  if (!creators_[it->second]) return Error::New(kCaller, what_, " \"", name, "\" is not implemented yet").AtError();
  return creators_[it->second]();
}

// A decoding error is returned in place of the record, so callers never receive a half-decoded
// one.
Result<RecordPtr> ConfigRegistry::LoadConfig(std::string_view name, Decoder& d, const json::value& v) const {
  auto r = CreateConfig(name);
  if (!r) return r.error();
  KH_TRY((*r)->Decode(d, v));
  return std::move(*r);
}

// Built on the first call, so code registering during static initialization always finds it
// constructed.
ConfigRegistry& InboundConfigs() {
  static ConfigRegistry r("inbound protocol", {{"tunnel", "dokodemo-door"},
                                               {"http"},
                                               {"shadowsocks"},
                                               {"mixed", "socks"},
                                               {"vless"},
                                               {"vmess"},
                                               {"trojan"},
                                               {"wireguard"},
                                               {"hysteria"},
                                               {"tun"}});
  return r;
}

// Separate from the inbound slots: "http" needs a creator in each, and "socks" is a kind of its
// own here, not an alias of "mixed".
ConfigRegistry& OutboundConfigs() {
  static ConfigRegistry r("outbound protocol", {{"block", "blackhole"},
                                                {"loopback"},
                                                {"direct", "freedom"},
                                                {"http"},
                                                {"shadowsocks"},
                                                {"socks"},
                                                {"vless"},
                                                {"vmess"},
                                                {"trojan"},
                                                {"hysteria"},
                                                {"dns"},
                                                {"wireguard"}});
  return r;
}

ConfigRegistry& BlockResponseConfigs() {
  static ConfigRegistry r("block response type", {{"none"}, {"http"}});
  return r;
}

ConfigRegistry& BalancerStrategyConfigs() {
  static ConfigRegistry r("balancer strategy", {{"random"}, {"leastping"}, {"roundrobin"}, {"leastload"}});
  return r;
}

ConfigRegistry& TcpHeaderConfigs() {
  static ConfigRegistry r("tcp header type", {{"none"}, {"http"}});
  return r;
}

ConfigRegistry& StreamMaskConfigs() {
  static ConfigRegistry r("stream mask type", {{"header-custom"}, {"fragment"}, {"sudoku"}});
  return r;
}

// "header-custom" and "sudoku" are also stream mask names, but each registry needs its own creator
// for them.
ConfigRegistry& DatagramMaskConfigs() {
  static ConfigRegistry r("datagram mask type", {{"header-custom"},
                                                 {"mkcp-legacy"},
                                                 {"noise"},
                                                 {"salamander"},
                                                 {"sudoku"},
                                                 {"xdns"},
                                                 {"xicmp"},
                                                 {"realm"}});
  return r;
}

// Names are matched exactly, so "fakeDns" and "burstObservatory" must be passed with their
// capitals.
ConfigRegistry& SectionConfigs() {
  static ConfigRegistry r("section", {{"log"},
                                      {"policy"},
                                      {"api"},
                                      {"metrics"},
                                      {"stats"},
                                      {"routing"},
                                      {"dns"},
                                      {"fakeDns"},
                                      {"observatory"},
                                      {"burstObservatory"},
                                      {"version"},
                                      {"geodata"}});
  return r;
}

Result<RecordPtr> LoadTyped(const ConfigRegistry& registry, Decoder& d, const json::value& v) {
  auto obj = Object::Of(d, v, "object");
  if (!obj) return obj.error();
  std::string type;
  KH_TRY(obj->Get("type", type));
  // Stands in for absent "settings", so the record's Decode still runs, on an object without keys.
  static const json::value kEmpty = json::object();
  const json::value* settings = obj->Find("settings");
  // The type is lower-cased before the lookup, so "HTTP" selects "http"; a registry used here
  // needs lower-case names to be reachable.
  return registry.LoadConfig(Lower(type), d, settings ? *settings : kEmpty);
}

namespace {
// Holds the one creator slot, empty until registration; callers assign through the returned
// reference.
StreamSettingsCreator& StreamCreator() {
  static StreamSettingsCreator c;
  return c;
}
}  // namespace

// An occupied slot is never replaced; UnregisterStreamSettings has to empty it first.
Result<void> RegisterStreamSettings(StreamSettingsCreator creator) {
  if (StreamCreator()) return Error::New(kCaller, "streamSettings is already registered").AtError();
  StreamCreator() = std::move(creator);
  return {};
}

void UnregisterStreamSettings() { StreamCreator() = nullptr; }

Result<std::unique_ptr<StreamSettingsRecord>> NewStreamSettings() {
  if (!StreamCreator()) return Error::New(kCaller, "streamSettings is not implemented yet").AtError();
  return StreamCreator()();
}

}  // namespace kh::conf
