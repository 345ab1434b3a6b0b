/*
 * Turns a client's "realitySettings" JSON into the immutable Config that dials share.
 * ParseRealitySettings only reads fields and their types; RealitySettingsJson::Build then checks
 * the values, decodes keys and IDs into fixed-size arrays and looks up the browser shape. Build
 * stops at the first bad value with an error that quotes it, so a caller gets either a complete
 * Config or none. The one tolerated failure is a key log that cannot be opened.
 */
#include "core/transport/internet/reality/config.h"

#include <boost/json.hpp>

#include "core/common/crypto/mldsa65.h"
#include "core/common/log/log.h"
#include "core/common/strings.h"
#include "core/infra/conf/json.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/shapes.h"

namespace kh::reality {

namespace {
constexpr std::string_view kCaller = conf::kCaller;

// Returns -1 for anything but a hex digit, which Build relies on to reject the short ID.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<RealitySettingsJson> ParseRealitySettings(const boost::json::value& v) {
  RealitySettingsJson r;
  conf::Decoder d;
  auto o = conf::Object::Of(d, v, "realitySettings");
  if (!o) return o.error();
  // Only noted here; Build turns it into an error before looking at any other field.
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
  // The plural lists are read only so that Build can reject a non-empty one and point to the
  // singular field; an empty list passes.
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
    // A log that cannot be opened is reported and key_log stays null; the configuration still
    // builds.
    if (!kl) log::LogError(Severity::Error, kl.error());
    else c->key_log = *kl;
  }

  c->Fingerprint = AsciiLower(Fingerprint);
  auto fp = tls::LookupFingerprint(c->Fingerprint);
  // A name can be known and still have no shape to imitate: "unsafe" is found but invalid, while
  // "netscape" is unknown.
  if (!fp.found) return Error::New(kCaller, "unknown \"fingerprint\": ", c->Fingerprint);
  if (!fp.shape) return Error::New(kCaller, "invalid \"fingerprint\": ", c->Fingerprint);
  c->shape = fp.shape;

  if (!ServerNames.empty())
    return Error::New(kCaller, "non-empty \"serverNames\", please use \"serverName\" instead");
  c->ServerName = ServerName;

  // The password takes precedence and the public key is then not even checked. Errors name
  // "password" whichever field supplied the key.
  const std::string& key = Password.empty() ? PublicKey : Password;
  if (key.empty()) return Error::New(kCaller, "empty \"password\"");
  auto decoded = DecodeBase64RawUrl(key);
  if (!decoded || decoded->size() != 32) return Error::New(kCaller, "invalid \"password\": ", key);
  std::copy(decoded->begin(), decoded->end(), c->PublicKey.begin());

  if (!ShortIds.empty()) return Error::New(kCaller, "non-empty \"shortIds\", please use \"shortId\" instead");
  // At most 16 digits means at most 8 bytes, which keeps i / 2 inside the array below. An empty ID
  // is allowed and stays all zeros.
  if (ShortId.size() > 16) return Error::New(kCaller, "too long \"shortId\": ", ShortId);
  if (ShortId.size() % 2) return Error::New(kCaller, "invalid \"shortId\": ", ShortId);
  for (size_t i = 0; i < ShortId.size(); i += 2) {
    int hi = HexValue(ShortId[i]), lo = HexValue(ShortId[i + 1]);
    if (hi < 0 || lo < 0) return Error::New(kCaller, "invalid \"shortId\": ", ShortId);
    // Filled from the left, the rest staying zero: "ab" gives 10 * 16 + 11 = 0xab in the first
    // byte.
    c->ShortId[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }

  if (!Mldsa65Verify.empty()) {
    auto mk = DecodeBase64RawUrl(Mldsa65Verify);
    if (!mk || mk->size() != crypto::kMlDsa65PublicKeySize)
      return Error::New(kCaller, "invalid \"mldsa65Verify\": ", Mldsa65Verify);
    c->Mldsa65Verify = std::move(*mk);
  }

  // The default makes the string non-empty, so reading its first character is valid.
  std::string spider = SpiderX.empty() ? "/" : SpiderX;
  if (spider[0] != '/') return Error::New(kCaller, "invalid \"spiderX\": ", spider);
  auto parsed = ParseSpiderX(spider);
  c->SpiderX = std::move(parsed.path);
  c->SpiderY = parsed.ranges;
  return std::shared_ptr<const Config>(std::move(c));
}

}  // namespace kh::reality
