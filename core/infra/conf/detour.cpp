/*
 * Turns inbound and outbound objects of the configuration into handler settings, in two phases.
 * Decode copies an object's keys into fields and keeps "settings" as a pointer into the JSON tree,
 * so that tree has to outlive Build. Build checks the fields against each other, fills a receiver
 * or sender config, and has the registry turn "settings" into the record of the named protocol.
 * Sub-objects are decoded by the object that holds them and used when it is built. The first error
 * ends either phase and is returned.
 */
#include "core/infra/conf/detour.h"

#include "core/common/log/log.h"
#include "core/infra/conf/common.h"

namespace kh::conf {

namespace {

const json::value& EmptyObject() {
  static const json::value v = json::object();
  return v;
}

// An absent or null key leaves `out` as it was. The list is moved in after it has decoded
// completely, so a bad element does not leave a partial list behind.
Result<void> GetStringList(const Object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = o.Find(key);
  if (!v) return {};
  auto list = DecodeStringList(*v);
  if (!list) return list.error();
  out = std::move(*list);
  return {};
}

}  // namespace

// Sniffing ----------------------------------------------------------------------------------

Result<void> SniffingJson::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "sniffing object");
  if (!o) return o.error();
  KH_TRY(o->Get("enabled", Enabled));
  KH_TRY(GetStringList(*o, "destoverride", DestOverride));
  KH_TRY(GetStringList(*o, "domainsexcluded", DomainsExcluded));
  KH_TRY(GetStringList(*o, "ipsexcluded", IPsExcluded));
  KH_TRY(o->Get("metadataonly", MetadataOnly));
  KH_TRY(o->Get("routeonly", RouteOnly));
  return {};
}

// Names are matched without regard to case and reduced to four canonical ones. Duplicates are
// kept: "TLS" and "https" together give "tls" twice. The error quotes the name as written, not its
// lower-case form.
Result<SniffingConfig> SniffingJson::Build() const {
  SniffingConfig c;
  for (const auto& name : DestOverride) {
    std::string p = Lower(name);
    if (p == "http") c.DestinationOverride.push_back("http");
    else if (p == "tls" || p == "ssl" || p == "https") c.DestinationOverride.push_back("tls");
    else if (p == "quic") c.DestinationOverride.push_back("quic");
    else if (p == "fakedns" || p == "fakedns+others") c.DestinationOverride.push_back("fakedns");
    else return Error::New(kCaller, "unknown protocol: ", name);
  }
  // Exclusion rules are parsed even when sniffing is disabled, so a malformed rule fails the build
  // either way.
  auto domains = geodata::ParseDomainRules(DomainsExcluded, strmatcher::Type::Substr);
  if (!domains) return domains.error();
  c.DomainsExcluded = std::move(*domains);
  auto ips = geodata::ParseIPRules(IPsExcluded);
  if (!ips) return ips.error();
  c.IPsExcluded = std::move(*ips);
  c.Enabled = Enabled;
  c.MetadataOnly = MetadataOnly;
  c.RouteOnly = RouteOnly;
  return c;
}

// Multiplexing and chaining -----------------------------------------------------------------

Result<void> MuxJson::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "mux object");
  if (!o) return o.error();
  KH_TRY(o->Get("enabled", Enabled));
  // The field's type sets the accepted range: Concurrency is an int16_t, so 40000 is a type
  // mismatch here rather than a wrapped value.
  KH_TRY(o->Get("concurrency", Concurrency));
  KH_TRY(o->Get("xudpconcurrency", XudpConcurrency));
  KH_TRY(o->Get("xudpproxyudp443", XudpProxyUDP443));
  return {};
}

Result<MultiplexingConfig> MuxJson::Build() const {
  // An absent key and an empty string both mean "reject". The comparison is case-sensitive, unlike
  // the sniffing names, so "Reject" is refused.
  std::string udp443 = XudpProxyUDP443.empty() ? "reject" : XudpProxyUDP443;
  if (udp443 != "reject" && udp443 != "allow" && udp443 != "skip")
    return Error::New(kCaller, "unknown \"xudpProxyUDP443\": ", XudpProxyUDP443);
  return MultiplexingConfig{Enabled, Concurrency, XudpConcurrency, udp443};
}

Result<void> ProxySettingsJson::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "proxySettings object");
  if (!o) return o.error();
  KH_TRY(o->Get("tag", Tag));
  KH_TRY(o->Get("transportlayer", TransportLayer));
  return {};
}

// Stream settings ---------------------------------------------------------------------------

Result<void> StreamSettingsJson::Decode(Decoder& d, const json::value& v) {
  if (!v.is_object()) return d.Mismatch(v, "streamSettings object");
  // A deep copy, so the text handed on to the built config does not depend on the document's
  // lifetime. The record below still decodes from `v` itself, because the Decoder remembers
  // mismatches by address inside the document tree.
  raw = std::make_shared<const json::value>(v);
  auto rec = NewStreamSettings();
  if (!rec) return {};  // its module is missing: the object fails when it is built
  KH_TRY((*rec)->Decode(d, v));
  // Stored after decoding has succeeded, so a non-null record is a completely decoded one.
  record = std::move(*rec);
  return {};
}

Result<StreamSettingsRecord*> StreamSettingsJson::Get() const {
  // A null record is what Decode leaves when the factory failed, so the factory is asked again
  // just to obtain its error. The returned pointer stays owned by this object.
  if (!record) return NewStreamSettings().error();
  return record.get();
}

// Inbound objects ---------------------------------------------------------------------------

Result<void> InboundDetourConfig::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "inbound object");
  if (!o) return o.error();
  KH_TRY(o->Get("protocol", Protocol));
  // Find treats JSON null as absent, so "port": null leaves PortList unset, and Build then decides
  // whether a port was required.
  if (const json::value* port = o->Find("port")) {
    auto list = DecodePortList(*port);
    if (!list) return list.error();
    PortList = std::move(*list);
  }
  if (const json::value* listen = o->Find("listen")) {
    auto addr = DecodeAddress(*listen);
    if (!addr) return addr.error();
    ListenOn = std::move(*addr);
  }
  // Not copied: the pointer refers to the document, which must stay alive and unmodified until
  // Build has loaded the settings.
  Settings = o->Find("settings");
  KH_TRY(o->Get("tag", Tag));
  if (const json::value* ss = o->Find("streamsettings")) {
    StreamSettings.emplace();
    KH_TRY(StreamSettings->Decode(d, *ss));
  }
  if (const json::value* sn = o->Find("sniffing")) {
    Sniffing.emplace();
    KH_TRY(Sniffing->Decode(d, *sn));
  }
  return {};
}

// Works in the order listener, stream settings, sniffing, protocol settings, and the first failure
// decides which error is seen. All of `recv` has to be filled before it is moved into the result
// at the end.
Result<std::shared_ptr<const core::InboundHandlerConfig>> InboundDetourConfig::Build() const {
  auto recv = std::make_shared<ReceiverConfig>();
  std::string protocol = Lower(Protocol);
  auto probe = InboundConfigs().CreateConfig(protocol);  // a failure is reported when the settings load
  // A protocol whose record is marked WithoutListener skips the address checks, and its "listen"
  // and "port" are not carried over. If the probe failed, the protocol counts as listening, so a
  // missing port is reported before the unknown protocol.
  const bool listens = !(probe && dynamic_cast<const WithoutListener*>(probe->get()));
  if (listens) {
    if (ListenOn) {
      if (ListenOn->IsIP() || ListenOn->Domain() == "localhost") {
        if (!PortList) return Error::New(kCaller, "Listen on specific ip without port in InboundDetour.");
        recv->PortList = *PortList;
      } else {
        const std::string& path = ListenOn->Domain();
        if (!path.starts_with('/') && !path.starts_with('@'))
          return Error::New(kCaller, "unable to listen on domain address: ", path);
        // A socket path: any port is dropped.
      }
      recv->Listen = *ListenOn;
    } else {
      if (!PortList) return Error::New(kCaller, "Listen on AnyIP but no Port(s) set in InboundDetour.");
      recv->PortList = *PortList;
    }
  }

  if (StreamSettings) {
    auto rec = StreamSettings->Get();
    if (!rec) return rec.error();
    auto built = (*rec)->Build();
    if (!built) return built.error();
    recv->StreamSettings = std::move(*built);
    recv->StreamSettingsJson = StreamSettings->raw;
    const auto& ports = recv->PortList.Range;
    // True for exactly one range that covers just 443. The range 443-444, or 443 listed beside
    // another port, does not qualify.
    bool only443 = ports.size() == 1 && ports[0].From == 443 && ports[0].To == 443;
    if (Lower((*rec)->SecurityName()).find("reality") != std::string::npos && !only443) {
      log::LogError(Severity::Warning,
                    Error::New(kCaller, "REALITY: Listening on non-443 ports may get your IP blocked by the GFW"));
    }
  }

  if (Sniffing) {
    auto s = Sniffing->Build();
    if (!s) return Error::New(kCaller, "failed to build sniffing config").Base(s.error());
    recv->SniffingSettings = std::move(*s);
  }

  Decoder d;
  // The record is looked up by lower-case name, while the errors quote the protocol as written.
  // Mismatches found here go to this local Decoder, not to the one Decode was given.
  auto settings = InboundConfigs().LoadConfig(protocol, d, Settings ? *Settings : EmptyObject());
  if (!settings) return Error::New(kCaller, "failed to load inbound detour config for protocol ", Protocol).Base(settings.error());
  // The flag keeps its default of false for protocols whose record is not a RedirectFollower.
  if (auto* r = dynamic_cast<const RedirectFollower*>(settings->get())) recv->ReceiveOriginalDestination = r->FollowRedirect();
  auto proxy = (*settings)->Build();
  if (!proxy) return Error::New(kCaller, "failed to build inbound handler for protocol ", Protocol).Base(proxy.error());

  auto out = std::make_shared<core::InboundHandlerConfig>();
  out->Tag = Tag;
  out->ReceiverSettings = std::move(recv);
  out->ProxySettings = std::move(*proxy);
  return std::shared_ptr<const core::InboundHandlerConfig>(std::move(out));
}

// Outbound objects --------------------------------------------------------------------------

Result<net::DomainStrategy> ParseTargetStrategy(std::string_view text) {
  if (auto s = net::DomainStrategyByName(Lower(text))) return *s;
  return Error::New(kCaller, "unsupported target domain strategy: ", text);
}

Result<void> OutboundDetourConfig::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "outbound object");
  if (!o) return o.error();
  KH_TRY(o->Get("protocol", Protocol));
  // Presence is recorded separately, because an empty "sendThrough" that was given would otherwise
  // look the same as an absent one.
  if (o->Find("sendthrough")) {
    KH_TRY(o->Get("sendthrough", SendThrough));
    HasSendThrough = true;
  }
  KH_TRY(o->Get("tag", Tag));
  Settings = o->Find("settings");
  if (const json::value* ss = o->Find("streamsettings")) {
    StreamSettings.emplace();
    KH_TRY(StreamSettings->Decode(d, *ss));
  }
  if (const json::value* ps = o->Find("proxysettings")) {
    ProxySettings.emplace();
    KH_TRY(ProxySettings->Decode(d, *ps));
  }
  if (const json::value* mux = o->Find("mux")) {
    Mux.emplace();
    KH_TRY(Mux->Decode(d, *mux));
  }
  KH_TRY(o->Get("targetstrategy", TargetStrategy));
  return {};
}

// Not const, since chaining may create or change the stream settings. Those are therefore built
// after the proxy settings have been handled.
Result<std::shared_ptr<const core::OutboundHandlerConfig>> OutboundDetourConfig::Build() {
  auto sender = std::make_shared<SenderConfig>();
  // An absent "targetStrategy" leaves the field empty, which the lookup accepts as "asis".
  auto strategy = ParseTargetStrategy(TargetStrategy);
  if (!strategy) return strategy.error();
  sender->Strategy = *strategy;

  // Both keys name an outbound to dial through, so giving both is refused, whatever
  // "transportLayer" says. The record is tested directly rather than through Get, which leaves a
  // missing stream module to be reported further down.
  if (ProxySettings && !ProxySettings->Tag.empty() && StreamSettings && StreamSettings->record &&
      !StreamSettings->record->DialerProxy().empty()) {
    return Error::New(kCaller, "proxySettings.tag is conflicted with sockopt.dialerProxy").AtWarning();
  }

  if (HasSendThrough) {
    size_t slash = SendThrough.find('/');
    net::Address via = net::ParseAddress(std::string_view(SendThrough).substr(0, slash));
    if (slash != std::string::npos) {
      sender->ViaCidr = SendThrough.substr(slash + 1);
    } else if (via.IsDomain() && via.Domain() != "origin" && via.Domain() != "srcip") {
      return Error::New(kCaller, "unable to send through: ", via.String());
    }
    sender->Via = std::move(via);
  }

  StreamSettingsRecord* stream = nullptr;
  if (StreamSettings) {
    auto rec = StreamSettings->Get();
    if (!rec) return Error::New(kCaller, "failed to build stream settings for outbound detour").Base(rec.error());
    stream = *rec;
    sender->StreamSettingsJson = StreamSettings->raw;
  }

  if (ProxySettings) {
    if (ProxySettings->Tag.empty()) {
      return Error::New(kCaller, "invalid outbound detour proxy settings")
          .Base(Error::New(kCaller, "Proxy tag is not set."));
    }
    // With "transportLayer" the tag travels as the dialer proxy of the stream settings and
    // sender->ProxySettings stays empty; without it the tag goes into ProxySettings and the stream
    // is untouched.
    if (ProxySettings->TransportLayer) {
      if (!stream) {
        // Chaining at the transport layer needs socket options: create the stream settings.
        auto rec = NewStreamSettings();
        // Stream settings created here have no `raw` JSON, so StreamSettingsJson in the sender
        // stays null although StreamSettings gets built.
        if (!rec) return Error::New(kCaller, "failed to build stream settings for outbound detour").Base(rec.error());
        StreamSettings.emplace();
        StreamSettings->record = std::move(*rec);
        stream = StreamSettings->record.get();
      }
      stream->SetDialerProxy(ProxySettings->Tag);
    } else {
      sender->ProxySettings = ProxyConfig{ProxySettings->Tag, ProxySettings->TransportLayer};
    }
  }

  // Has to follow the chaining step: a dialer proxy set after this Build would not be in the built
  // message.
  if (stream) {
    auto built = stream->Build();
    if (!built) return Error::New(kCaller, "failed to build stream settings for outbound detour").Base(built.error());
    sender->StreamSettings = std::move(*built);
  }

  if (Mux) {
    // Built even when disabled, so a bad "xudpProxyUDP443" fails the outbound regardless of
    // "enabled".
    auto m = Mux->Build();
    if (!m) return Error::New(kCaller, "failed to build Mux config").Base(m.error());
    // The outbound handler has no multiplexing client: connections of this outbound go one by
    // one over their own transport connection. Said once per outbound, as it is built.
    if (m->Enabled)
      log::LogError(Severity::Warning, Error::New(kCaller, "outbound \"", Tag,
                                                  "\": mux is not used by this client, its connections are not multiplexed"));
    sender->MultiplexSettings = std::move(*m);
  }

  Decoder d;
  auto settings = OutboundConfigs().LoadConfig(Lower(Protocol), d, Settings ? *Settings : EmptyObject());
  if (!settings) return Error::New(kCaller, "failed to load outbound detour config for protocol ", Protocol).Base(settings.error());
  auto proxy = (*settings)->Build();
  if (!proxy) return Error::New(kCaller, "failed to build outbound handler for protocol ", Protocol).Base(proxy.error());

  auto out = std::make_shared<core::OutboundHandlerConfig>();
  out->Tag = Tag;
  out->SenderSettings = std::move(sender);
  out->ProxySettings = std::move(*proxy);
  return std::shared_ptr<const core::OutboundHandlerConfig>(std::move(out));
}

}  // namespace kh::conf
