/*
 * Turns the JSON TLS settings into the immutable Config that connections use, in two stages.
 * ParseTlsSettings copies the recognised keys into a TlsSettingsJson and checks little more than
 * their JSON types; TlsSettingsJson::Build then loads certificates, resolves the fingerprint,
 * decodes pins and ECH data and rejects combinations that cannot work. The small typed readers
 * share one convention: null means the empty value, and a wrong type is an error naming the key.
 * Some problems in Build, such as an unknown curve or a key log that will not open, are only
 * logged, while others end it with an error.
 */
#include "core/transport/internet/tls/config.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>

#include "core/common/log/log.h"
#include "core/common/platform/filesystem.h"
#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/ech.h"
#include "core/transport/internet/tls/shapes.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";
constexpr std::string_view kConfComponent = "infra/conf";

namespace json = boost::json;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes above 0x7F would
  // be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, so the result lives no longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Error BadValue(std::string_view key) { return Error::New(kConfComponent, "invalid value of \"", key, "\""); }

}  // namespace

// A string is split at commas without trimming or dropping anything: "a,,b" gives "a", "" and "b",
// and "a, b" keeps the space. Array elements are taken whole, commas included, and must all be
// strings. Null and the empty string give an empty list. SplitList below is the variant that trims
// and skips empty items.
Result<std::vector<std::string>> JsonStringList(const json::value& v, std::string_view key) {
  std::vector<std::string> out;
  if (v.is_string()) {
    std::string_view s = v.get_string();
    if (s.empty()) return out;
    size_t start = 0;
    while (true) {
      size_t comma = s.find(',', start);
      out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      // Leaving only after the item is stored keeps the last piece, even an empty one after a
      // trailing comma.
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (!e.is_string()) return BadValue(key);
      out.emplace_back(e.get_string());
    }
    return out;
  }
  if (v.is_null()) return out;
  return BadValue(key);
}

namespace {

Result<std::vector<std::string>> StringList(const json::value& v, std::string_view key) { return JsonStringList(v, key); }

Result<std::string> String(const json::value& v, std::string_view key) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return std::string();
  return BadValue(key);
}

Result<bool> Bool(const json::value& v, std::string_view key) {
  if (v.is_bool()) return v.get_bool();
  if (v.is_null()) return false;
  return BadValue(key);
}

// Boost.JSON stores an integer as int64 when it fits and as uint64 only above that range, so
// ordinary values arrive through the second test. Negative numbers and fractions are errors.
Result<uint64_t> Uint(const json::value& v, std::string_view key) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  if (v.is_null()) return uint64_t{0};
  return BadValue(key);
}

// Keys reach fn in lower case, so the names it compares with must be lower case too; this makes
// the settings case-insensitive. The first error ends the walk. Two spellings of one key both
// reach fn, and for plain fields the later one wins.
template <typename Fn>
Result<void> ForEachKey(const json::object& o, Fn&& fn) {
  for (const auto& [k, v] : o) KH_TRY(fn(Lower(k), v));
  return Ok();
}

// Error texts use the documented spelling of a key, while the comparisons use its lower-case form.
// Keys not listed here are passed over without an error.
Result<TlsSettingsJson::Cert> ParseCert(const json::value& v) {
  if (!v.is_object()) return BadValue("certificates");
  TlsSettingsJson::Cert c;
  KH_TRY(ForEachKey(v.get_object(), [&](const std::string& k, const json::value& x) -> Result<void> {
    if (k == "certificatefile") {
      auto s = String(x, "certificateFile");
      if (!s) return s.error();
      c.CertFile = *s;
    } else if (k == "certificate") {
      auto s = StringList(x, "certificate");
      if (!s) return s.error();
      c.CertStr = *s;
    } else if (k == "keyfile") {
      auto s = String(x, "keyFile");
      if (!s) return s.error();
      c.KeyFile = *s;
    } else if (k == "key") {
      auto s = StringList(x, "key");
      if (!s) return s.error();
      c.KeyStr = *s;
    } else if (k == "usage") {
      auto s = String(x, "usage");
      if (!s) return s.error();
      c.Usage = *s;
    } else if (k == "ocspstapling") {
      auto n = Uint(x, "ocspStapling");
      if (!n) return n.error();
      c.OcspStapling = *n;
    } else if (k == "onetimeloading") {
      auto b = Bool(x, "oneTimeLoading");
      if (!b) return b.error();
      c.OneTimeLoading = *b;
    } else if (k == "buildchain") {
      auto b = Bool(x, "buildChain");
      if (!b) return b.error();
      c.BuildChain = *b;
    }
    return Ok();
  }));
  return c;
}

// All characters are checked before the length, so "abz" reports the bad byte rather than the odd
// length. "0aff" gives the two bytes 0x0A and 0xFF, and an empty text gives no bytes.
Result<Bytes> HexDecode(std::string_view s) {
  // Texts as Go's encoding/hex reports them: the offending byte, or an odd length.
  Bytes out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return Error::New(kConfComponent, fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(c), c));
  }
  if (s.size() % 2) return Error::New(kConfComponent, "encoding/hex: odd length hex string");
  // std::stoi cannot throw here, because both characters are already known to be hex digits.
  for (size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Matches without regard to case; nullopt lets the caller decide what an unknown name means, and
// Build warns and skips it.
std::optional<uint16_t> CurveId(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "curvep256") return group::Secp256r1;
  if (n == "curvep384") return group::Secp384r1;
  if (n == "curvep521") return group::Secp521r1;
  if (n == "x25519") return group::X25519;
  if (n == "x25519mlkem768") return group::X25519MlKem768;
  if (n == "secp256r1mlkem768") return group::Secp256r1MlKem768;
  if (n == "secp384r1mlkem1024") return group::Secp384r1MlKem1024;
  return std::nullopt;
}

// Only these exact texts count. Anything else, the empty string included, gives 0.
uint16_t VersionOf(std::string_view v) {
  if (v == "1.0") return kVersionTLS10;
  if (v == "1.1") return kVersionTLS11;
  if (v == "1.2") return kVersionTLS12;
  if (v == "1.3") return kVersionTLS13;
  return 0;
}

bool EqualsFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

}  // namespace

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that an empty tail after a final comma is still a valid substr
  // position. The last round sets start to size + 1, which ends the loop. "a, ,b" yields "a" and
  // "b".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = Trim(text.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// Accepts several fingerprints separated by commas, each with or without colons between the bytes.
// After the colons are dropped an item must be 64 hex digits, that is 32 bytes. One bad item fails
// the whole list; an empty text gives an empty list.
Result<std::vector<Sha256Value>> ParsePinnedSha256(std::string_view text) {
  std::vector<Sha256Value> out;
  for (const auto& item : SplitList(text)) {
    std::string hex;
    for (char c : item)
      if (c != ':') hex += c;
    auto b = HexDecode(hex);
    if (!b) return b.error();
    if (b->size() != 32) return Error::New(kConfComponent, "incorrect pinnedPeerCertSha256 length: ", item);
    Sha256Value v;
    std::copy(b->begin(), b->end(), v.begin());
    out.push_back(v);
  }
  return out;
}

// Strict decoding: padding is required and whitespace is refused. The reported position for a bad
// length is the start of the incomplete group, so 5 characters report byte 4. An empty text
// decodes to no bytes.
Result<Bytes> Base64Decode(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4) return Error::New(kComponent, "illegal base64 data at input byte ", text.size() / 4 * 4);
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding is allowed only in the last two places of the last group. Each "=" still shifts v
      // by six bits, so the real bits sit where the byte extraction expects them.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      size_t p = kAlphabet.find(c);
      // Once padding has begun, an ordinary character is an error too, so "TQ=A" is refused.
      if (p == std::string::npos || pad) return Error::New(kComponent, "illegal base64 data at input byte ", i + j);
      v = v << 6 | static_cast<uint32_t>(p);
    }
    // Each pad character takes away one output byte: "TQ==" has the values 19 and 16, which put 77
    // in the top byte, and only that byte is written.
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Null gives the default settings, so a config without this section still builds. Values are
// stored almost as written; whether a fingerprint, pin or curve is valid is left to Build.
Result<TlsSettingsJson> ParseTlsSettings(const json::value& v) {
  TlsSettingsJson t;
  if (v.is_null()) return t;
  if (!v.is_object()) return Error::New(kConfComponent, "tlsSettings must be an object");
  KH_TRY(ForEachKey(v.get_object(), [&](const std::string& k, const json::value& x) -> Result<void> {
    // These two helpers store a value only after it was read successfully. A null overwrites the
    // field with an empty string or false.
    auto str = [&](std::string& out, std::string_view name) -> Result<void> {
      auto s = String(x, name);
      if (!s) return s.error();
      out = *s;
      return Ok();
    };
    auto flag = [&](bool& out, std::string_view name) -> Result<void> {
      auto b = Bool(x, name);
      if (!b) return b.error();
      out = *b;
      return Ok();
    };
    if (k == "servername") return str(t.ServerName, "serverName");
    if (k == "alpn") {
      auto l = StringList(x, "alpn");
      if (!l) return l.error();
      t.ALPN = *l;
      return Ok();
    }
    if (k == "fingerprint") return str(t.Fingerprint, "fingerprint");
    if (k == "pinnedpeercertsha256") return str(t.PinnedPeerCertSha256, "pinnedPeerCertSha256");
    if (k == "verifypeercertbyname") return str(t.VerifyPeerCertByName, "verifyPeerCertByName");
    if (k == "allowinsecure") return flag(t.AllowInsecure, "allowInsecure");
    if (k == "certificates") {
      if (x.is_null()) return Ok();
      if (!x.is_array()) return BadValue("certificates");
      for (const auto& e : x.get_array()) {
        auto c = ParseCert(e);
        if (!c) return c.error();
        // Entries are appended in array order; a single bad one fails the whole parse.
        t.Certs.push_back(std::move(*c));
      }
      return Ok();
    }
    if (k == "disablesystemroot") return flag(t.DisableSystemRoot, "disableSystemRoot");
    if (k == "enablesessionresumption") return flag(t.EnableSessionResumption, "enableSessionResumption");
    if (k == "minversion") return str(t.MinVersion, "minVersion");
    if (k == "maxversion") return str(t.MaxVersion, "maxVersion");
    if (k == "ciphersuites") return str(t.CipherSuites, "cipherSuites");
    if (k == "curvepreferences") {
      auto l = StringList(x, "curvePreferences");
      if (!l) return l.error();
      t.CurvePreferences = *l;
      return Ok();
    }
    if (k == "masterkeylog") return str(t.MasterKeyLog, "masterKeyLog");
    if (k == "rejectunknownsni") return flag(t.RejectUnknownSNI, "rejectUnknownSni");
    if (k == "echserverkeys") return str(t.EchServerKeys, "echServerKeys");
    if (k == "echconfiglist") return str(t.EchConfigList, "echConfigList");
    if (k == "echsockopt") {
      // The socket options are kept as JSON text and not interpreted here. Null leaves the
      // optional unset, which Build tells apart from a given value.
      if (!x.is_null()) t.EchSockopt = json::serialize(x);
      return Ok();
    }
    return Ok();  // unknown keys are ignored
  }));
  return t;
}

// Fills a fresh Config and hands it out only when every check has passed, so a failed build never
// exposes a half-filled object. Apart from the files and system roots it reads, the result depends
// only on this object's fields.
Result<std::shared_ptr<const Config>> TlsSettingsJson::Build() const {
  auto config = std::make_shared<Config>();
  Config& c = *config;
  // The option is refused outright rather than ignored, so nobody runs on believing it took
  // effect; the error names the two replacements.
  if (AllowInsecure)
    return RemovedError(kConfComponent, "\"allowInsecure\"",
                        "\"pinnedPeerCertSha256\"(pcs) and \"verifyPeerCertByName\"(vcn)");

  // Certificates: on the client only their certificates matter (they join the trust pool).
  std::vector<std::string> pems;
  for (const auto& cert : Certs) {
    CertificateConfig cc;
    // A certificate file takes precedence and the inline lines are then ignored. Inline PEM
    // arrives as a list of lines, so each gets its newline back.
    if (!cert.CertFile.empty()) {
      auto pem = platform::ReadCert(cert.CertFile);
      if (!pem) return Error::New(kConfComponent, "failed to parse certificate").Base(pem.error());
      cc.Certificate = std::move(*pem);
    } else {
      for (const auto& line : cert.CertStr) cc.Certificate += line + "\n";
    }
    for (const auto& line : cert.KeyStr) cc.Key += line + "\n";
    std::string usage = Lower(cert.Usage);
    // Any usage other than "verify" or "issue", including none at all, counts as encipherment.
    cc.Usage = usage == "verify"  ? CertificateUsage::AUTHORITY_VERIFY
               : usage == "issue" ? CertificateUsage::AUTHORITY_ISSUE
                                  : CertificateUsage::ENCIPHERMENT;
    cc.OcspStapling = cert.OcspStapling;
    cc.OneTimeLoading = cert.OneTimeLoading;
    cc.BuildChain = cert.BuildChain;
    // Empty entries are kept in c.Certificate but left out of the pool input, so they do not stop
    // the system roots from being chosen below.
    if (!cc.Certificate.empty()) pems.push_back(cc.Certificate);
    c.Certificate.push_back(std::move(cc));
  }
  c.DisableSystemRoot = DisableSystemRoot;
  if (DisableSystemRoot) {
    // Only the configured certificates are trusted; one that does not parse fails the build
    // rather than leaving an empty pool.
    auto pool = TrustStore::FromPem(pems, false);
    if (!pool) return pool.error().AtError();
    c.roots = *pool;
  } else if (pems.empty()) {
    // Unlike the branch above, a failure here or in the next branch is only logged, and the build
    // goes on with c.roots unset.
    auto pool = TrustStore::System();
    if (!pool) log::LogError(Severity::Error, Error::New(kComponent, "failed to load system root certificate").Base(pool.error()));
    else c.roots = *pool;
  } else {
    auto pool = TrustStore::FromPem(pems, true);
    if (!pool)
      log::LogError(Severity::Error, Error::New(kComponent, "failed to load system root certificate")
                                         .Base(Error::New(kComponent, "append cert to root").Base(pool.error())));
    else c.roots = *pool;
  }

  c.ServerName = ServerName;
  // "fromMitm" stands for the entire list, so it is valid only as the sole element; the comparison
  // ignores case.
  for (const auto& p : ALPN)
    if (EqualsFold(p, "fromMitm") && ALPN.size() > 1)
      return Error::New(kConfComponent, "only one element is allowed in \"alpn\" when using \"fromMitm\" in it");
  c.NextProtocol = ALPN;
  c.EnableSessionResumption = EnableSessionResumption;

  c.Fingerprint = Lower(Fingerprint);
  // Found and shape are separate answers: a known fingerprint may have no shape, which means the
  // plain client. The ECH check further down relies on that difference.
  auto fp = LookupFingerprint(c.Fingerprint);
  if (!fp.found) return Error::New(kConfComponent, "unknown \"fingerprint\": ", c.Fingerprint);
  c.shape = fp.shape;

  auto pinned = ParsePinnedSha256(PinnedPeerCertSha256);
  if (!pinned) return pinned.error();
  c.PinnedPeerCertSha256 = std::move(*pinned);
  c.VerifyPeerCertByName = SplitList(VerifyPeerCertByName);

  c.MinVersion = MinVersion;
  c.MaxVersion = MaxVersion;
  // The text and its numeric form are both kept; the number is 0 when the text is empty or not one
  // of the four known versions.
  c.min_version = VersionOf(MinVersion);
  c.max_version = VersionOf(MaxVersion);
  c.CipherSuites = CipherSuites;
  c.CurvePreferences = CurvePreferences;
  // The configured order is preserved in curve_ids. An unknown name costs a warning and is left
  // out, so the list can be shorter than CurvePreferences.
  for (const auto& name : CurvePreferences) {
    if (auto id = CurveId(name)) c.curve_ids.push_back(*id);
    else log::LogError(Severity::Warning, Error::New(kComponent, "unsupported curve name: ", name).AtWarning());
  }
  c.RejectUnknownSni = RejectUnknownSNI;

  c.MasterKeyLog = MasterKeyLog;
  // "none" turns logging off just like an empty value. A log that cannot be opened is reported but
  // does not stop the build.
  if (!MasterKeyLog.empty() && MasterKeyLog != "none") {
    auto kl = KeyLog::Open(MasterKeyLog);
    if (!kl) log::LogError(Severity::Error, kl.error());
    else c.key_log = *kl;
  }

  if (!EchServerKeys.empty()) {
    auto keys = Base64Decode(EchServerKeys);
    if (keys) c.EchServerKeys = std::move(*keys);
  }
  c.EchConfigList = EchConfigList;
  if (EchSockopt) c.EchSocketSettings = *EchSockopt;
  // The plain libssl client cannot encrypt its hello; going out without ECH would send the real
  // server name in the clear, which is what ECH was configured to prevent.
  if (!EchConfigList.empty() && !c.shape)
    return Error::New(kComponent, "\"echConfigList\" needs a browser \"fingerprint\": the plain client of \"",
                      c.Fingerprint, "\" cannot encrypt its ClientHello");
  if (!EchConfigList.empty()) {
    // The scheme separator tells a DNS server from a fixed list, since ":" is not a base64
    // character. This has to be decided before looking for "+", which is one.
    if (EchConfigList.find("://") == std::string::npos) {
      // A fixed list: decoded and checked now, so a bad list fails the build instead of a dial
      // going out without ECH.
      auto list = Base64Decode(EchConfigList);
      if (!list) return Error::New(kComponent, "Failed to unmarshal ECHConfigList: ", list.error().message());
      if (auto parsed = ParseEchConfigList(*list); !parsed)
        return Error::New(kComponent, "Failed to unmarshal ECHConfigList: ", parsed.error().message());
      c.ech_config_list = std::move(*list);
    } else {
      size_t plus = EchConfigList.find('+');
      if (plus != std::string::npos && EchConfigList.find('+', plus + 1) != std::string::npos)
        return Error::New(kComponent, "Invalid ECH DNS server format: ", EchConfigList);
      if (plus != std::string::npos) {
        c.ech_dns_name = EchConfigList.substr(0, plus);
        c.ech_dns_server = EchConfigList.substr(plus + 1);
      } else {
        c.ech_dns_server = EchConfigList;
      }
      // With no lookup name given, an IP literal as server name leaves no domain to query for ECH
      // keys, so it fails here instead of at connection time.
      if (c.ech_dns_name.empty() && !ServerName.empty() && IsIpLiteral(ServerName))
        return Error::New(kComponent,
                          "Using DNS for ECH Config needs serverName or use Server format example.com+https://1.1.1.1/dns-query");
    }
  }
  // From here on the object is reachable only as const, so connections can share it without
  // copying.
  return std::shared_ptr<const Config>(std::move(config));
}

}  // namespace kh::tls
