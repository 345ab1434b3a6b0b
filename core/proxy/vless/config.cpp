/*
 * Turns the JSON settings of a VLESS outbound into a record with one server and one user. Decode
 * picks the form: the flat form is read completely there, while for the server list only the
 * servers are read and the user stays JSON until Build. Build brings both forms into the same
 * Server, then CheckUser validates and normalizes the user. Decode must run before Build, which
 * works on copies and leaves the record unchanged.
 */
#include "core/proxy/vless/config.h"

#include "core/core/registry.h"
#include "core/infra/conf/common.h"
#include "core/proxy/vless/base64url.h"

namespace kh::vless {

namespace {

using conf::Decoder;
using conf::Object;
namespace json = conf::json;

// Errors made here carry the configuration's caller name, while a bad ID keeps the "proxy/vless"
// prefix given by ParseID.
constexpr std::string_view kConf = conf::kCaller;

// Reads a user object. `flat`: the keys of the flat form (with "reverse"); otherwise those of a
// server-list user (with "xorMode", "seconds" and "padding"; "reverse" is checked by the caller).
Result<User> DecodeUser(Decoder& d, const json::value& v, bool flat) {
  auto o = Object::Of(d, v, "VLESS user object");
  if (!o) return o.error();
  User u;
  Account& a = u.Account;
  KH_TRY(o->Get("id", a.Id));
  KH_TRY(o->Get("flow", a.Flow));
  KH_TRY(o->Get("encryption", a.Encryption));
  KH_TRY(o->Get("level", u.Level));
  KH_TRY(o->Get("email", u.Email));
  KH_TRY(o->Get("testpre", a.Testpre));
  // Elements are decoded one by one, so a single bad element fails the whole user. The number of
  // values is not checked here; AsAccount settles on four later.
  if (const json::value* seeds = o->Find("testseed")) {
    if (!seeds->is_array()) return d.Mismatch(*seeds, Object::FieldText("testseed", "[]uint32"));
    for (const auto& e : seeds->get_array()) {
      auto n = conf::DecodeInt<uint32_t>(d, e, Object::FieldText("testseed", "uint32"));
      if (!n) return n.error();
      a.Testseed.push_back(*n);
    }
  }
  // Each form reads only its own extra keys, so "xorMode", "seconds" and "padding" have no effect
  // in the flat form.
  if (flat) {
    if (const json::value* reverse = o->Find("reverse")) {
      auto r = Object::Of(d, *reverse, Object::FieldText("reverse", "object"));
      if (!r) return r.error();
      Reverse rev;
      KH_TRY(r->Get("tag", rev.Tag));
      a.Reverse = std::move(rev);
    }
  } else {
    // The name is given in lower case, yet it matches "xorMode" in a document, as the server-list
    // test shows.
    KH_TRY(o->Get("xormode", a.XorMode));
    KH_TRY(o->Get("seconds", a.Seconds));
    KH_TRY(o->Get("padding", a.Padding));
  }
  return u;
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty text gives one empty part, so the
// result has at least one element. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::string Join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

// Checks 5 to 7 on a decoded user; fills the canonical ID and the encryption fields.
Result<void> CheckUser(User& u) {
  Account& a = u.Account;
  auto id = ParseID(a.Id);
  if (!id) return id.error();
  // The canonical text replaces whatever was written, so later readers see a single spelling even
  // for a short name.
  a.Id = IDString(*id);

  if (!a.Flow.empty() && a.Flow != kFlowVision && a.Flow != kFlowVisionUdp443) {
    return Error::New(kConf, "VLESS users: \"flow\" doesn't support \"", a.Flow, "\" in this version");
  }

  if (a.Encryption.empty()) {
    return Error::New(kConf, "VLESS users: please add/set \"encryption\":\"none\" for every user");
  }
  if (a.Encryption != "none") {
    auto enc = ParseEncryption(a.Encryption);
    if (!enc) return Error::New(kConf, "VLESS users: unsupported \"encryption\": ", a.Encryption);
    // A mode or handshake that sets nothing leaves the user's own number in place. With "xorMode"
    // 5, "native" keeps 5 and "xorpub" makes it 1.
    if (enc->XorMode) a.XorMode = *enc->XorMode;
    if (enc->Seconds) a.Seconds = *enc->Seconds;
    // Padding is replaced even when the value names none. Encryption now holds only the keys,
    // without the leading words, so a checked user would not pass this check a second time.
    a.Padding = std::move(enc->Padding);
    a.Encryption = std::move(enc->Keys);
  }
  return {};
}

}  // namespace

std::optional<EncryptionSettings> ParseEncryption(std::string_view value) {
  auto parts = Split(value, '.');
  // Four parts are the least possible: the name, the mode, the handshake and one key. Testing the
  // size first also keeps the indexing below within bounds.
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return std::nullopt;
  EncryptionSettings enc;
  if (parts[1] == "xorpub") {
    enc.XorMode = 1;
  } else if (parts[1] == "random") {
    enc.XorMode = 2;
  } else if (parts[1] != "native") {
    return std::nullopt;
  }
  if (parts[2] == "0rtt") {
    enc.Seconds = 1;
  } else if (parts[2] != "1rtt") {
    return std::nullopt;
  }
  std::vector<std::string_view> padding, keys;
  for (size_t i = 3; i < parts.size(); ++i) {
    std::string_view item = parts[i];
    // Length alone tells padding from keys. "100-111-1111" has 12 characters and is padding, while
    // a 32-byte key takes 43. An empty item also counts as padding.
    if (item.size() < 20) {
      if (!keys.empty()) return std::nullopt;  // padding items come before the keys
      padding.push_back(item);
      continue;
    }
    auto key = DecodeBase64RawURL(item);
    if (!key || (key->size() != 32 && key->size() != 1184)) return std::nullopt;
    keys.push_back(item);
  }
  // Without a key there is no layer to build; taking the value as "no encryption" would send the
  // traffic without the layer the user asked for.
  if (keys.empty()) return std::nullopt;
  enc.Padding = Join(padding);
  enc.Keys = Join(keys);
  return enc;
}

Result<void> OutboundRecord::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "VLESS outbound settings");
  if (!o) return o.error();
  // The presence of "address" decides the form; a "vnext" beside it is not looked at.
  if (const json::value* address = o->Find("address")) {
    flat_ = true;
    auto a = conf::DecodeAddress(*address);
    if (!a) return a.error();
    address_ = std::move(*a);
    KH_TRY(o->Get("port", port_));
    // The user's keys sit next to "address" in the same object, so the whole settings value is
    // decoded again as a user.
    auto u = DecodeUser(d, v, /*flat=*/true);
    if (!u) return u.error();
    user_ = std::move(*u);
    return {};
  }
  // A missing list is not an error yet; Build reports it together with a list of the wrong length.
  if (const json::value* vnext = o->Find("vnext")) {
    auto servers = conf::DecodeServerList(d, *vnext, "vnext", "VLESS vnext object");
    if (!servers) return servers.error();
    vnext_ = std::move(*servers);
  }
  return {};
}

Result<core::TypedMessage> OutboundRecord::Build() const {
  auto config = std::make_shared<OutboundConfig>();
  Server& server = config->Vnext;
  if (flat_) {
    server.Address = address_;
    server.Port = port_;
    server.User = user_;
  } else {
    if (!vnext_ || vnext_->size() != 1) {
      return Error::New(kConf,
                        "VLESS settings: \"vnext\" should have one and only one member. Multiple endpoints in "
                        "\"vnext\" should use multiple VLESS outbounds and routing balancer instead");
    }
    const VnextServer& s = vnext_->front();
    if (!s.address) return Error::New(kConf, "VLESS vnext: \"address\" is not set");
    const json::array* users = s.users.if_array();
    if (!users || users->size() != 1) {
      return Error::New(kConf,
                        "VLESS vnext: \"users\" should have one and only one member. Multiple members in "
                        "\"users\" should use multiple VLESS outbounds and routing balancer instead");
    }
    Decoder d;
    auto u = DecodeUser(d, users->front(), /*flat=*/false);
    // The user is decoded only now, after the server checks, so a fault in the address or the user
    // count is reported before one inside the user.
    if (!u) return Error::New(kConf, "VLESS users: invalid user").Base(u.error());
    if (auto o = Object::Of(d, users->front(), "VLESS user object"); o && o->Find("reverse")) {
      return Error::New(kConf, "VLESS users: please use simplified outbound's config style to use \"reverse\"");
    }
    server.Address = *s.address;
    server.Port = s.port;
    server.User = std::move(*u);
  }
  // Runs on the copy inside the new config, which lets Build be called again on the same record.
  KH_TRY(CheckUser(server.User));
  return core::TypedMessage(std::move(config));
}

Result<void> RegisterVless() {
  // Every call of the creator gives a new record, because a record holds the settings decoded into
  // it.
  return conf::OutboundConfigs().Register("vless", [] { return std::make_unique<OutboundRecord>(); });
}

}  // namespace kh::vless
