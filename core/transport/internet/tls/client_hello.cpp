// The ClientHello, its ECH wrapping and the answer to a HelloRetryRequest.
#include "core/transport/internet/tls/client.h"

#include <cstring>

#include "core/transport/internet/tls/client_internal.h"
#include "core/transport/internet/tls/ech.h"

namespace kh::tls {

using namespace client_internal;
namespace asio = boost::asio;

// Builds the ClientHello, checks the server's choice against what was offered, and rebuilds the
// hello when the server asks for a retry. BuildHello() draws the random values and key shares into
// members, and BuildHelloBytes() turns those members into bytes for both the first and the second
// hello. That sharing is what keeps the second hello consistent with the first, with hrr_
// selecting how key shares are listed. CheckServerHello() serves both kinds of reply and records
// version_ and suite_, which the retry path needs for its transcript hash.
Result<Bytes> Client::BuildHelloBytes(HelloLayout* layout) {
  HelloParams p;
  p.random = random_;
  p.session_id = session_id_;
  p.server_name = server_name_;
  p.alpn = &OfferedAlpn();
  p.append_alpn = append_alpn_;
  p.cookie = cookie_;
  if (hrr_) {
    for (const auto& ks : key_shares_) p.key_shares.push_back({ks.group(), ks.public_key()});
  } else {
    // GREASE entries have no KeyShare, so i advances only for real groups. For the groups
    // {kGrease, A, B}, A takes key_shares_[0] and B takes key_shares_[1].
    size_t i = 0;
    for (uint16_t g : config_->shape->KeyShareGroups()) {
      if (g == kGrease) p.key_shares.push_back({kGrease, {}});
      else p.key_shares.push_back({g, key_shares_[i++].public_key()});
    }
  }
  if (ech_) return ech_->BuildOuter(*config_->shape, rnd_, p, layout);
  return BuildClientHello(*config_->shape, rnd_, p, layout);
}

Result<void> Client::BuildHello() {
  const Shape& shape = *config_->shape;
  server_name_ = config_->server_name;
  // A list given through set_alpn() takes precedence over the configured one.
  if (alpn_.empty()) alpn_ = config_->alpn;
  auto rnd = HelloRandomness::Draw(shape);
  if (!rnd) return rnd.error();
  rnd_ = std::move(*rnd);
  random_.assign(32, 0);
  KH_TRY(RandomBytes(random_));
  session_id_.assign(shape.session_id_length, 0);
  KH_TRY(RandomBytes(session_id_));
  auto shares = GenerateKeyShares(shape);
  if (!shares) return shares.error();
  key_shares_ = std::move(*shares);
  // Needs server_name_ from above, and must come before BuildHelloBytes(), which builds the outer
  // hello once ech_ is set.
  if (!config_->ech_config_list.empty()) KH_TRY(SetupEch());
  HelloLayout layout;
  auto hello = BuildHelloBytes(&layout);
  if (!hello) return hello.error();
  client_hello_ = std::move(*hello);
  // ParseServerHello() is given this list with each reply.
  offered_exts_ = layout.extension_types;
  if (hello_hook_) {
    HelloMutation m;
    m.message = client_hello_;
    // The spans point into client_hello_, so the hook edits the bytes that will be sent.
    m.random = std::span<uint8_t>(client_hello_).subspan(layout.random_offset, 32);
    m.session_id = std::span<uint8_t>(client_hello_).subspan(layout.session_id_offset, session_id_.size());
    m.key_shares = &key_shares_;
    KH_TRY(hello_hook_(m));
    // Keep what the hook wrote: a HelloRetryRequest's second hello repeats it.
    std::memcpy(random_.data(), m.random.data(), 32);
    std::memcpy(session_id_.data(), m.session_id.data(), session_id_.size());
  }
  // The transcript is fed after the hook has run, so without ECH it covers the bytes as sent.
  if (ech_) transcript_.Add(ech_->inner_hello());  // replaced by the outer one if ECH is refused
  else transcript_.Add(client_hello_);
  return Ok();
}

Result<void> Client::SetupEch() {
  auto state = EchClientState::New(config_->ech_config_list, server_name_);
  if (!state) return state.error();
  ech_ = std::move(*state);
  return Ok();
}

// Works on locals and stores version_ and suite_ only at the end, so a refused message changes
// neither.
Result<void> Client::CheckServerHello(const ServerHello& sh) {
  std::vector<uint16_t> versions;
  // GREASE values are left out so that a server cannot select one as a version.
  for (uint16_t v : config_->shape->SupportedVersions())
    if (!IsGrease(v)) versions.push_back(v);
  const bool offered13 = Contains(versions, kVersionTLS13);
  uint16_t v = 0;
  // TLS 1.3 is selected through the extension while the legacy field stays at TLS 1.2. Without the
  // extension the legacy field is the choice, and only TLS 1.2 is accepted there.
  if (sh.selected_version) {
    if (sh.selected_version != kVersionTLS13 || !offered13 || sh.legacy_version != kVersionTLS12)
      return Proto(AlertDescription::IllegalParameter,
                   fmt::format("tls: server selected unsupported protocol version {:x}", sh.selected_version));
    v = kVersionTLS13;
  } else {
    v = sh.legacy_version;
    if (v != kVersionTLS12 || !Contains(versions, kVersionTLS12))
      return Proto(AlertDescription::ProtocolVersion,
                   fmt::format("tls: server selected unsupported protocol version {:x}", v));
    if (sh.is_hrr) return Proto(AlertDescription::IllegalParameter, "tls: HelloRetryRequest below TLS 1.3");
  }
  // Applies only if TLS 1.3 was offered, since otherwise TLS 1.2 is no downgrade. The sentinel
  // fills the last 8 of the 32 random bytes, offsets 24 to 31.
  if (v == kVersionTLS12 && offered13) {
    // The downgrade sentinel (RFC 8446, 4.1.3).
    if (std::memcmp(sh.random + 24, kDowngrade12, 8) == 0 || std::memcmp(sh.random + 24, kDowngrade11, 8) == 0)
      return Proto(AlertDescription::IllegalParameter,
                   "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
  }
  const SuiteInfo* s = FindSuite(sh.cipher_suite);
  // The suite must be offered, known to the engine and of the same protocol generation as the
  // chosen version.
  if (!Contains(config_->shape->cipher_suites, sh.cipher_suite) || !s || s->tls13 != (v == kVersionTLS13))
    return Proto(AlertDescription::IllegalParameter,
                 fmt::format("tls: server chose an unconfigured cipher suite {:04x}", sh.cipher_suite));
  if (sh.compression != 0) return Proto(AlertDescription::IllegalParameter, "tls: server selected unsupported compression format");
  if (v == kVersionTLS13 && sh.session_id != session_id_)
    return Proto(AlertDescription::IllegalParameter, "tls: server did not echo the legacy session ID");
  // suite_ is null on the first check, so this takes effect only for the ServerHello after a
  // HelloRetryRequest.
  if (suite_ && suite_ != s) return Proto(AlertDescription::IllegalParameter, "tls: server changed cipher suite after a HelloRetryRequest");
  version_ = v;
  suite_ = s;
  return Ok();
}

Result<void> Client::HandleHelloRetry(const ServerHello& hrr) {
  if (hrr_) return Unexpected("tls: server sent two HelloRetryRequest messages");
  // Also sets suite_, whose hash the transcript needs below.
  KH_TRY(CheckServerHello(hrr));
  // Set before BuildHelloBytes(), which then lists key_shares_ directly instead of following the
  // shape's groups.
  hrr_ = true;
  const ExtSpec* groups = config_->shape->Find(ExtKind::SupportedGroups);
  if (hrr.key_share_group) {
    bool have = false;
    // A retry must name a group that was offered but had no key share. Naming one already sent
    // would change nothing.
    for (const auto& ks : key_shares_) have |= ks.group() == hrr.key_share_group;
    if (have || !groups || !Contains(groups->values, hrr.key_share_group) || !GroupSupported(hrr.key_share_group))
      return Proto(AlertDescription::IllegalParameter, "tls: server selected unsupported group");
    auto ks = KeyShare::Generate(hrr.key_share_group);
    if (!ks) return ks.error();
    key_shares_.clear();
    key_shares_.push_back(std::move(*ks));
  } else if (hrr.cookie.empty()) {
    // With neither a new group nor a cookie the second hello would have no reason to differ from
    // the first.
    return Proto(AlertDescription::IllegalParameter, "tls: server sent an unnecessary HelloRetryRequest message");
  }
  if (ech_) return Proto(AlertDescription::IllegalParameter, "tls: HelloRetryRequest with ECH is not supported");
  cookie_ = hrr.cookie;
  // TLS 1.3 replaces the first hello by its hash, so the order is fixed: choose the hash, collapse
  // the first hello, add the HelloRetryRequest, then add the second hello.
  transcript_.SetHash(suite_->hash);
  transcript_.ReplaceWithMessageHash();
  transcript_.Add(server_hello_);
  client_hello1_ = std::move(client_hello_);
  // No layout is requested because the hook does not run again. Its changes to the random and
  // session ID are already in the members.
  auto hello = BuildHelloBytes(nullptr);
  if (!hello) return hello.error();
  client_hello_ = std::move(*hello);
  transcript_.Add(client_hello_);
  return Ok();
}

}  // namespace kh::tls
