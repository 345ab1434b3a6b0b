/*
 * Turns configuration text into the core's Config in three steps: parse it to a JSON tree, decode
 * the tree into a Document, build the Document. The lenient and strict entry points differ in how
 * they parse and how they word reading errors, then meet in Decoded, which runs Decode before
 * Build and gives up at the first error. Decode checks types and loads section records while
 * positions in the text can still be looked up; Build works from those records and fixes the order
 * of the application features. The Document keeps pointers into the tree, so the tree has to stay
 * alive until Build has returned.
 */
#include "core/infra/conf/loader.h"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>

#include "core/common/log/log.h"
#include "core/common/platform/env.h"
#include "core/core/registry.h"
#include "core/infra/conf/common.h"
#include "core/infra/conf/handler.h"
#include "core/infra/conf/strip.h"

namespace kh::conf {

namespace {

// Matches whole names only, so a combined strategy such as useipv4v6 is neither IPv4-only nor
// IPv6-only and DefaultFakeDnsPools gives it both pools.
bool IsIPv4Only(std::string_view strategy) {
  std::string s = Lower(strategy);
  for (std::string_view t : {"useip4", "useipv4", "use_ip4", "use-ip4", "use_ipv4", "use-ipv4", "use_ip_v4", "use-ip-v4"})
    if (s == t) return true;
  return false;
}

bool IsIPv6Only(std::string_view strategy) {
  std::string s = Lower(strategy);
  for (std::string_view t : {"useip6", "useipv6", "use_ip6", "use-ip6", "use_ipv6", "use-ipv6", "use_ip_v6", "use-ip-v6"})
    if (s == t) return true;
  return false;
}

// The value of the last key of `v` (an object) matching `lower_name`, or null.
const json::value* Member(const json::value& v, std::string_view lower_name) {
  if (!v.is_object()) return nullptr;
  const json::value* found = nullptr;
  // No early exit: a later match overwrites an earlier one, in line with what Object does for
  // duplicate keys.
  for (const auto& kv : v.get_object())
    if (KeyMatches(kv.key(), lower_name)) found = &kv.value();
  return found;
}

std::string StringOr(const json::value* v) {
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Whether a server address of the "dns" section's "servers" names the fake DNS.
bool UsesFakeDns(const json::value& dns) {
  const json::value* servers = Member(dns, "servers");
  if (!servers || !servers->is_array()) return false;
  for (const auto& s : servers->get_array()) {
    // A server is either a bare string or an object with an address; anything else yields an empty
    // address, which matches nothing.
    std::string address = s.is_string() ? std::string(s.get_string()) : StringOr(Member(s, "address"));
    // Resolved before the comparison, so a server whose address comes from the environment also
    // counts. For env:X the name passed on is X.
    if (address.starts_with("env:")) address = EnvValue(std::string_view(address).substr(4));
    if (Lower(address) == "fakedns") return true;
  }
  return false;
}

json::parse_options ParseOptions() {
  json::parse_options o;
  o.max_depth = kMaxDepth;
  return o;
}

Error DecoderError(const boost::system::error_code& ec, std::string_view text, size_t at) {
  std::string msg = "json: " + ec.message();
  if (at < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7F) msg += fmt::format(" at '{}'", static_cast<char>(c));
    else msg += fmt::format(" at byte 0x{:02x}", c);
  }
  return Error::New("", msg);
}

// Parses the first JSON value of `text`. On failure `pos` is set when the position is known.
Result<json::value> ParseFirstValue(std::string_view text, std::optional<size_t>& pos) {
  json::stream_parser p({}, ParseOptions());
  boost::system::error_code ec;
  // write_some stops after the first complete value, where write would treat further text as an
  // error; this is what lets trailing text go unread.
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) {
    // On an error n is the count of bytes consumed, which is the index of the byte the parser
    // stopped at.
    pos = n;
    return DecoderError(ec, text, n);
  }
  if (!p.done()) {
    // Running out of text is not an error until finish is called. It also completes a top-level
    // number, whose end only the end of input can show. A failure here leaves pos unset, since no
    // byte is at fault.
    p.finish(ec);
    if (ec) return Error::New("", "json: ", ec.message());
  }
  return p.release();
}

Result<core::Config> Decoded(const json::value& root, std::string_view text, bool strict) {
  Decoder d;
  Document doc;
  if (auto r = doc.Decode(d, root); !r.ok()) {
    if (strict) return Error::New(kCaller, "failed to parse remote JSON config").Base(r.error());
    if (const json::value* at = d.mismatch()) {
      // The tree holds no offsets, so the place is searched for in the text, and only after a
      // failure. The text must be the one root was parsed from, or the offset would be wrong.
      if (auto off = FindOffset(text, root, at)) {
        auto [line, ch] = LineChar(text, *off);
        return Error::New(kCaller, "failed to read config file at line ", line, " char ", ch).Base(r.error());
      }
    }
    return Error::New(kCaller, "failed to read config file").Base(r.error());
  }
  auto config = doc.Build();
  if (!config) return Error::New(kCaller, "failed to parse json config").Base(config.error());
  return std::move(*config);
}

}  // namespace

json::value DefaultFakeDnsPools(std::string_view query_strategy) {
  if (IsIPv4Only(query_strategy)) return json::object{{"ipPool", "198.18.0.0/15"}, {"poolSize", 65535}};
  if (IsIPv6Only(query_strategy)) return json::object{{"ipPool", "fc00::/18"}, {"poolSize", 65535}};
  // Two families need an array with one pool each, whereas a single family gives a plain object,
  // so the fakeDns record has to accept both shapes.
  json::array pools;
  pools.push_back(json::object{{"ipPool", "198.18.0.0/15"}, {"poolSize", 32768}});
  pools.push_back(json::object{{"ipPool", "fc00::/18"}, {"poolSize", 32768}});
  return pools;
}

// Decoding -----------------------------------------------------------------------------------

Result<void> Document::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "configuration document");
  if (!o) return o.error();

  // Walks the known names rather than the document's keys, so sections_ follows the registry's
  // order and unknown keys are passed over without an error.
  for (const std::string& name : SectionConfigs().Names()) {
    std::string key = Lower(name);
    const json::value* raw = o->Find(key);
    if (!raw) continue;
    bool arrays_too = key == "fakedns";
    // The logger's and the policy manager's records check the value's type themselves ("...
    // into log object"); every other section is checked here.
    bool own_check = (key == "log" || key == "policy") && SectionConfigs().IsImplemented(name);
    if (!own_check && !raw->is_object() && !(arrays_too && raw->is_array()))
      return d.Mismatch(*raw, Object::FieldText(name, "object"));
    // A section whose module is not registered is kept with a null record, which leaves it to
    // BuildSection to decide between a warning and an error.
    Section s{name, raw, nullptr};
    if (SectionConfigs().IsImplemented(name)) {
      auto rec = SectionConfigs().LoadConfig(name, d, *raw);
      if (!rec) return rec.error();
      s.record = std::move(*rec);
    }
    sections_.push_back(std::move(s));
  }
  // Only noted here. Build rejects it after routing, DNS and policy, so an error in one of those
  // is reported first.
  if (const json::value* reverse = o->Find("reverse")) {
    if (!reverse->is_object()) return d.Mismatch(*reverse, Object::FieldText("reverse", "object"));
    reverse_ = true;
  }
  if (const json::value* transport = o->Find("transport")) {
    if (!transport->is_object()) return d.Mismatch(*transport, Object::FieldText("transport", "object"));
    // The key count is enough: Build rejects a transport section with content and accepts an empty
    // one.
    transport_keys_ = transport->get_object().size();
  }
  if (const json::value* in = o->Find("inbounds")) {
    if (!in->is_array()) return d.Mismatch(*in, Object::FieldText("inbounds", "array"));
    inbounds_.reserve(in->get_array().size());
    for (const auto& item : in->get_array()) {
      InboundDetourConfig c;
      KH_TRY(c.Decode(d, item));
      inbounds_.push_back(std::move(c));
    }
  }
  if (const json::value* out = o->Find("outbounds")) {
    if (!out->is_array()) return d.Mismatch(*out, Object::FieldText("outbounds", "array"));
    outbounds_.reserve(out->get_array().size());
    for (const auto& item : out->get_array()) {
      OutboundDetourConfig c;
      KH_TRY(c.Decode(d, item));
      outbounds_.push_back(std::move(c));
    }
  }
  return {};
}

// Building -----------------------------------------------------------------------------------

const Document::Section* Document::FindSection(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

Document::Section* Document::MutableSection(std::string_view name) {
  for (auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// Sections that exported configurations commonly carry but whose features this client does not
// run (or not yet): without their module a document keeps loading, with one warning per section.
namespace {
bool IgnoredWithoutModule(std::string_view name) {
  for (std::string_view s : {"api", "stats", "metrics", "version", "observatory", "burstObservatory", "geodata"})
    if (name == s) return true;
  return false;
}
}  // namespace

Result<std::optional<core::TypedMessage>> Document::BuildSection(std::string_view name) const {
  // The pointer is used unchecked: the caller must have found the section first, as append does.
  const Section* s = FindSection(name);
  if (!s->record) {
    if (IgnoredWithoutModule(name)) {
      log::LogError(Severity::Warning,
                    Error::New(kCaller, "section \"", name, "\" is not used by this client, ignoring it"));
      return std::optional<core::TypedMessage>();
    }
    // A null record means the section was not implemented when it was decoded, so CreateConfig is
    // called here just for its error.
    return SectionConfigs().CreateConfig(name).error();  // "... is not implemented yet"
  }
  auto built = s->record->Build();
  if (!built) return built.error();
  return std::optional<core::TypedMessage>(std::move(*built));
}

Result<void> Document::FakeDnsStage() {
  const Section* dns = FindSection("dns");
  // A fakeDns section in the document wins; pools are added only when there is none and a DNS
  // server asks for them.
  if (dns && !FindSection("fakeDns") && UsesFakeDns(*dns->raw)) {
    // Kept on the heap because the new section's raw pointer refers to it: moving the unique_ptr
    // into added_ leaves the value at the same address.
    auto pools = std::make_unique<json::value>(DefaultFakeDnsPools(StringOr(Member(*dns->raw, "querystrategy"))));
    Decoder d;
    auto rec = SectionConfigs().LoadConfig("fakeDns", d, *pools);
    if (!rec) return rec.error();
    // This may reallocate sections_, after which dns must not be used again.
    sections_.push_back(Section{"fakeDns", pools.get(), std::move(*rec)});
    added_.push_back(std::move(pools));
  }
  if (!FindSection("fakeDns")) return {};
  for (const auto& in : inbounds_) {
    if (!in.Sniffing) continue;
    for (const auto& name : in.Sniffing->DestOverride) {
      std::string n = Lower(name);
      if (n == "fakedns" || n == "fakedns+others") return {};
    }
  }
  log::LogError(Severity::Warning,
                Error::New(kCaller, "Defined FakeDNS but haven't enabled FakeDNS destOverride at any inbound."));
  return {};
}

Result<core::Config> Document::Build() {
  // Has to come first, since it may add the fakeDns section that is appended below.
  if (auto r = FakeDnsStage(); !r.ok())
    return Error::New(kCaller, "Rejected by Postprocessing Stage FakeDNS").Base(r.error());

  core::Config config;
  auto& app = config.App;
  // Present once the dispatcher and handler manager modules have registered their creators.
  if (core::HasCreator(DispatcherConfig::kTypeName)) app.push_back(std::make_shared<DispatcherConfig>());
  if (core::HasCreator(InboundManagerConfig::kTypeName)) app.push_back(std::make_shared<InboundManagerConfig>());
  if (core::HasCreator(OutboundManagerConfig::kTypeName)) app.push_back(std::make_shared<OutboundManagerConfig>());

  // Appends the section `name` when present; `wrap` (if any) wraps its build error.
  auto append = [&](std::string_view name, std::string_view wrap, bool front = false) -> Result<void> {
    if (!FindSection(name)) return {};
    auto built = BuildSection(name);
    if (!built) {
      if (wrap.empty()) return built.error();
      return Error::New(kCaller, wrap).Base(built.error());
    }
    if (!*built) return {};  // accepted but not used
    if (front) app.insert(app.begin(), std::move(**built));
    else app.push_back(std::move(**built));
    return {};
  };

  // The order of these calls is the order in App, apart from the two sections put at the front.
  KH_TRY(append("api", "failed to build API configuration"));
  KH_TRY(append("metrics", "failed to build metrics configuration"));
  KH_TRY(append("stats", ""));
  if (FindSection("log")) {
    KH_TRY(append("log", "", true));
  } else if (SectionConfigs().IsImplemented("log")) {
    // The logger with the defaults of a document that has no "log" section.
    auto rec = SectionConfigs().CreateConfig("log");
    if (!rec) return rec.error();
    auto built = (*rec)->Build();
    if (!built) return built.error();
    app.insert(app.begin(), std::move(*built));
  }
  KH_TRY(append("routing", "failed to build routing configuration"));
  KH_TRY(append("dns", "failed to build DNS configuration"));
  KH_TRY(append("policy", "failed to build policy configuration"));
  if (reverse_) return RemovedError(kCaller, "\"legacy reverse\"", "\"VLESS Reverse Proxy\"");
  // Also goes to the front, and after the logger has, so the list begins with fakeDns, then log.
  // Swapping the two calls would swap their start order.
  KH_TRY(append("fakeDns", "failed to build fake DNS configuration", true));
  KH_TRY(append("observatory", ""));
  KH_TRY(append("burstObservatory", "failed to build burst observatory configuration"));
  KH_TRY(append("version", "failed to build version configuration"));
  KH_TRY(append("geodata", "failed to build geodata configuration"));

  if (transport_keys_ > 0)
    return RemovedError(kCaller, "Global transport config", "streamSettings in inbounds and outbounds");

  for (const auto& in : inbounds_) {
    auto built = in.Build();
    if (!built) return Error::New(kCaller, "failed to build inbound config with tag ", in.Tag).Base(built.error());
    config.Inbound.push_back(std::move(*built));
  }
  // Not const, unlike the inbounds: building an outbound can change its stream settings when it is
  // chained.
  for (auto& out : outbounds_) {
    auto built = out.Build();
    if (!built) return Error::New(kCaller, "failed to build outbound config with tag ", out.Tag).Base(built.error());
    config.Outbound.push_back(std::move(*built));
  }
  return config;
}

// Loading ------------------------------------------------------------------------------------

Result<core::Config> LoadJsonLenient(std::string_view input) {
  std::string text = StripComments(input);
  std::optional<size_t> pos;
  auto root = ParseFirstValue(text, pos);
  if (!root) {
    if (pos) {
      auto [line, ch] = LineChar(text, *pos);
      return Error::New(kCaller, "failed to read config file at line ", line, " char ", ch).Base(root.error());
    }
    return Error::New(kCaller, "failed to read config file").Base(root.error());
  }
  return Decoded(*root, text, false);
}

Result<core::Config> LoadJsonStrict(std::string_view input) {
  json::stream_parser p({}, ParseOptions());
  boost::system::error_code ec;
  // write rejects anything but white space after the first value, and finish catches text that
  // ends too early; together they demand exactly one value.
  p.write(input.data(), input.size(), ec);
  if (!ec) p.finish(ec);
  if (ec) return Error::New(kCaller, "failed to parse remote JSON config").Base(Error::New("", "json: ", ec.message()));
  json::value root = p.release();
  return Decoded(root, input, true);
}

Result<core::Config> LoadJson(std::string_view input) {
  if (platform::EnvFlag("vela.json.strict").GetValue("") == "true") return LoadJsonStrict(input);
  return LoadJsonLenient(input);
}

Result<void> RegisterJsonLoader() {
  core::ConfigFormat format;
  format.Name = "JSON";
  format.Extension = {"json"};
  // The mode is looked up on each call, so a change of the setting applies to the next load.
  format.Loader = [](std::string_view input) { return LoadJson(input); };
  return core::RegisterConfigLoader(std::move(format));
}

}  // namespace kh::conf
