#include "core/transport/internet/reality/config.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <charconv>

#include "core/common/crypto/mldsa65.h"
#include "core/common/log/log.h"
#include "core/common/strings.h"
#include "core/infra/conf/json.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/shapes.h"

namespace kh::reality {

namespace {
constexpr std::string_view kCaller = conf::kCaller;

int64_t ParseNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// "a-b" or "a" (meaning a-a). The separator is the first "-" after the first character, so a
// leading minus sign stays with the first number.
std::pair<int64_t, int64_t> ParseRange(std::string_view s) {
  size_t dash = s.size() > 1 ? s.find('-', 1) : std::string_view::npos;
  if (dash == std::string_view::npos) {
    int64_t v = ParseNumber(s);
    return {v, v};
  }
  return {ParseNumber(s.substr(0, dash)), ParseNumber(s.substr(dash + 1))};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query key ("+" is a blank there).
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<Bytes> DecodeBase64RawUrl(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std64;
  std64.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    std64 += c;
  }
  const size_t pad = (4 - std64.size() % 4) % 4;
  std64.append(pad, '=');
  Bytes out(std64.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(std64.data()), static_cast<int>(std64.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

SpiderSettings ParseSpiderX(std::string_view spider_x) {
  SpiderSettings s;
  std::string_view rest = spider_x, fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    s.path = std::string(spider_x);
    return s;
  }
  static constexpr std::string_view kKeys[] = {"p", "c", "t", "i", "r"};
  std::string kept;
  std::string_view query = rest.substr(q + 1);
  bool seen[5] = {};
  while (true) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string key = QueryUnescape(item.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : QueryUnescape(item.substr(eq + 1));
      int index = -1;
      for (int i = 0; i < 5; ++i)
        if (key == kKeys[i]) index = i;
      if (index >= 0) {
        // The first value of a parameter counts, as a URL query's Get gives it.
        if (!seen[index]) {
          auto [a, b] = ParseRange(value);
          s.ranges[2 * index] = a;
          s.ranges[2 * index + 1] = b;
          seen[index] = true;
        }
      } else {
        if (!kept.empty()) kept += '&';
        kept += item;
      }
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  s.path = std::string(rest.substr(0, q));
  if (!kept.empty()) s.path += "?" + kept;
  s.path += fragment;
  return s;
}

Result<RealitySettingsJson> ParseRealitySettings(const boost::json::value& v) {
  RealitySettingsJson r;
  conf::Decoder d;
  auto o = conf::Object::Of(d, v, "realitySettings");
  if (!o) return o.error();
  r.ServerForm = o->Find("target") != nullptr || o->Find("dest") != nullptr;
  KH_TRY(o->Get("show", r.Show));
  KH_TRY(o->Get("fingerprint", r.Fingerprint));
  KH_TRY(o->Get("servername", r.ServerName));
  KH_TRY(o->Get("publickey", r.PublicKey));
  KH_TRY(o->Get("password", r.Password));
  KH_TRY(o->Get("shortid", r.ShortId));
  KH_TRY(o->Get("mldsa65verify", r.Mldsa65Verify));
  KH_TRY(o->Get("spiderx", r.SpiderX));
  KH_TRY(o->Get("masterkeylog", r.MasterKeyLog));
  if (const auto* names = o->Find("servernames")) {
    auto l = tls::JsonStringList(*names, "serverNames");
    if (!l) return l.error();
    r.ServerNames = std::move(*l);
  }
  if (const auto* ids = o->Find("shortids")) {
    auto l = tls::JsonStringList(*ids, "shortIds");
    if (!l) return l.error();
    r.ShortIds = std::move(*l);
  }
  return r;
}

Result<std::shared_ptr<const Config>> RealitySettingsJson::Build() const {
  if (ServerForm)
    return Error::New(kCaller,
                      "REALITY: the server form of \"realitySettings\" (\"target\" or \"dest\") is not supported by this "
                      "client");
  auto c = std::make_shared<Config>();
  c->Show = Show;
  c->MasterKeyLog = MasterKeyLog;
  if (!MasterKeyLog.empty() && MasterKeyLog != "none") {
    auto kl = tls::KeyLog::Open(MasterKeyLog);
    if (!kl) log::LogError(Severity::Error, kl.error());
    else c->key_log = *kl;
  }

  c->Fingerprint = AsciiLower(Fingerprint);
  auto fp = tls::LookupFingerprint(c->Fingerprint);
  if (!fp.found) return Error::New(kCaller, "unknown \"fingerprint\": ", c->Fingerprint);
  if (!fp.shape) return Error::New(kCaller, "invalid \"fingerprint\": ", c->Fingerprint);
  c->shape = fp.shape;

  if (!ServerNames.empty())
    return Error::New(kCaller, "non-empty \"serverNames\", please use \"serverName\" instead");
  c->ServerName = ServerName;

  const std::string& key = Password.empty() ? PublicKey : Password;
  if (key.empty()) return Error::New(kCaller, "empty \"password\"");
  auto decoded = DecodeBase64RawUrl(key);
  if (!decoded || decoded->size() != 32) return Error::New(kCaller, "invalid \"password\": ", key);
  std::copy(decoded->begin(), decoded->end(), c->PublicKey.begin());

  if (!ShortIds.empty()) return Error::New(kCaller, "non-empty \"shortIds\", please use \"shortId\" instead");
  if (ShortId.size() > 16) return Error::New(kCaller, "too long \"shortId\": ", ShortId);
  if (ShortId.size() % 2) return Error::New(kCaller, "invalid \"shortId\": ", ShortId);
  for (size_t i = 0; i < ShortId.size(); i += 2) {
    int hi = HexValue(ShortId[i]), lo = HexValue(ShortId[i + 1]);
    if (hi < 0 || lo < 0) return Error::New(kCaller, "invalid \"shortId\": ", ShortId);
    c->ShortId[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }

  if (!Mldsa65Verify.empty()) {
    auto mk = DecodeBase64RawUrl(Mldsa65Verify);
    if (!mk || mk->size() != crypto::kMlDsa65PublicKeySize)
      return Error::New(kCaller, "invalid \"mldsa65Verify\": ", Mldsa65Verify);
    c->Mldsa65Verify = std::move(*mk);
  }

  std::string spider = SpiderX.empty() ? "/" : SpiderX;
  if (spider[0] != '/') return Error::New(kCaller, "invalid \"spiderX\": ", spider);
  auto parsed = ParseSpiderX(spider);
  c->SpiderX = std::move(parsed.path);
  c->SpiderY = parsed.ranges;
  return std::shared_ptr<const Config>(std::move(c));
}

}  // namespace kh::reality
