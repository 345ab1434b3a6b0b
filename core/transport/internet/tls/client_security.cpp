/*
 * Picks the names, ALPN list and certificate checks for one outgoing TLS connection, then runs its
 * handshake. SecureClient first resolves the "fromMitm" settings from the session context. It then
 * builds either a fingerprinted Client, when the config has a shape, or a PlainClient on libssl,
 * and gives both the same inputs. When names or pinned hashes are configured,
 * VerifyPeerCertificates is installed as the callback that judges the server's chain. The
 * handshake runs under a guard that closes the stream on cancellation, and a failure there or in
 * the final ALPN check closes the stream before the error is returned.
 */
#include "core/transport/internet/tls/client_security.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/common/log/log.h"
#include "core/common/signal/close_on_cancel.h"
#include "core/common/session/session.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/ech_dns.h"
#include "core/transport/internet/tls/plain_client.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";

bool EqualsFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal does not know where `b` ends and
  // would read past a shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string AddressText(const net::Destination& d) {
  return d.address.IsDomain() ? d.address.Domain() : net::IPText(d.address);
}

// "fromMitm" in the name list: replaced by the session's server name and each suffix of it that
// follows a dot and still holds a dot; then the whole list is reversed.
std::vector<std::string> ResolveNames(const std::vector<std::string>& names, const std::string& mitm_name) {
  std::vector<std::string> out;
  bool mitm = false;
  for (const auto& n : names) {
    if (EqualsFold(n, "fromMitm")) {
      mitm = true;
      continue;
    }
    out.push_back(n);
  }
  if (mitm && !mitm_name.empty()) {
    out.push_back(mitm_name);
    for (size_t dot = mitm_name.find('.'); dot != std::string::npos; dot = mitm_name.find('.', dot + 1)) {
      std::string suffix = mitm_name.substr(dot + 1);
      if (suffix.find('.') != std::string::npos) out.push_back(suffix);
    }
  }
  if (mitm) std::reverse(out.begin(), out.end());
  return out;
}

// A resumed TLS session sends no certificate again, so the key joins the server name with the
// inputs that decided whether the certificate was accepted. The root store counts by its address,
// so equal roots held in two objects give different keys.
std::string SessionKey(const Config& c, const std::string& server_name, const PeerVerification& v) {
  std::string key = server_name;
  key += '\0';
  for (const auto& n : v.names) key += n + ",";
  key += '\0';
  for (const auto& p : v.pinned) key.append(reinterpret_cast<const char*>(p.data()), p.size());
  key += '\0';
  key += fmt::format("{}|{}", static_cast<const void*>(c.roots.get()), c.DisableSystemRoot);
  return key;
}
}  // namespace

Result<void> VerifyPeerCertificates(std::span<const Bytes> chain, const PeerVerification& v) {
  if (chain.empty()) return Error::New(kComponent, "unexpected certs");
  std::shared_ptr<const TrustStore> pinned_ca;
  if (!v.pinned.empty()) {
    bool leaf = false;
    auto leaf_hash = Sha256(chain[0]);
    for (const auto& p : v.pinned) leaf |= CRYPTO_memcmp(leaf_hash.data(), p.data(), 32) == 0;
    // A pinned leaf is accepted here, before names, roots or the verification time are looked at.
    if (leaf) return Ok();
    // Starts at 1 because the leaf was handled above. The `break` leaves only the loop over pins:
    // if no store could be built from a matching CA, the search goes on with the next certificate.
    // A match that is not a CA is passed over.
    for (size_t i = 1; i < chain.size() && !pinned_ca; ++i) {
      auto h = Sha256(chain[i]);
      for (const auto& p : v.pinned) {
        if (CRYPTO_memcmp(h.data(), p.data(), 32) == 0 && IsCaCertificate(chain[i])) {
          auto store = TrustStore::FromDer(std::span<const Bytes>(&chain[i], 1));
          if (store) pinned_ca = *store;
          break;
        }
      }
    }
    if (!pinned_ca) return Error::New(kComponent, "peer cert is unrecognized (against pinnedPeerCertSha256)");
  }
  std::shared_ptr<const TrustStore> roots = pinned_ca ? pinned_ca : v.roots;
  if (!roots) {
    auto sys = TrustStore::System();
    if (!sys) return sys.error();
    roots = *sys;
  }
  // One matching name is enough. While names are set, `server_name` plays no part in the decision.
  if (!v.names.empty()) {
    for (const auto& name : v.names) {
      VerifyParams p;
      p.name = name;
      p.at = v.at;
      if (VerifyChain(*roots, chain, p)) return Ok();
    }
    return Error::New(kComponent, pinned_ca ? "peer cert is invalid (against pinned CA and verifyPeerCertByName)"
                                            : "peer cert is invalid (against root CAs and verifyPeerCertByName)");
  }
  // With neither names nor pins the function returns Ok without checking the chain, so callers
  // must install it only when one of them is set, as SecureClient does through `custom`.
  if (pinned_ca) {
    VerifyParams p;
    p.name = v.server_name;
    p.at = v.at;
    if (!VerifyChain(*roots, chain, p))
      return Error::New(kComponent, "peer cert is invalid (against pinned CA and serverName)");
  }
  return Ok();
}

std::vector<std::string> WebsocketAlpn(const std::vector<std::string>& configured) {
  if (configured.size() == 2 && configured[0] == "h2" && configured[1] == "http/1.1") return configured;
  return {"http/1.1"};
}

Task<Result<std::unique_ptr<SecureStream>>> SecureClient(stream::StreamPtr conn, std::shared_ptr<const Config> config,
                                                         Context ctx, net::Destination destination,
                                                         bool http11_only, EchDnsResolver ech_resolver) {
  // The reference stays valid across the suspensions below because the `config` parameter lives in
  // the coroutine frame.
  const Config& c = *config;
  // Server name: configured, the session's (fromMitm), or the destination's address text.
  std::string server_name = c.ServerName;
  const bool mitm_name = EqualsFold(server_name, "fromMitm");
  if (mitm_name) server_name = session::MitmServerNameFromContext(ctx);
  // Covers both a missing configured name and a "fromMitm" whose session carries no name.
  if (server_name.empty()) server_name = AddressText(destination);

  std::vector<std::string> alpn = c.NextProtocol;
  const bool mitm_alpn = alpn.size() == 1 && EqualsFold(alpn[0], "fromMitm");
  const bool alpn11 = session::MitmAlpn11FromContext(ctx);
  if (mitm_alpn) alpn = alpn11 ? std::vector<std::string>{"http/1.1"} : std::vector<std::string>{"h2", "http/1.1"};
  if (alpn.empty()) alpn = {"h2", "http/1.1"};

  PeerVerification v;
  v.roots = c.roots;
  v.names = ResolveNames(c.VerifyPeerCertByName, session::MitmServerNameFromContext(ctx));
  v.pinned = c.PinnedPeerCertSha256;
  v.server_name = server_name;
  // Judged on the resolved names: a lone "fromMitm" without a session name leaves them empty, and
  // without pins the library's own verification then stays on. `mitm_names` reads the configured
  // list instead and only selects the error text.
  const bool custom = !v.names.empty() || !v.pinned.empty();
  const bool mitm_names = std::any_of(c.VerifyPeerCertByName.begin(), c.VerifyPeerCertByName.end(),
                                      [](const std::string& n) { return EqualsFold(n, "fromMitm"); });

  std::unique_ptr<SecureStream> secured;
  if (c.shape) {
    auto cc = std::make_shared<ClientConfig>();
    cc->shape = c.shape;
    cc->server_name = server_name;
    cc->roots = c.roots;
    cc->verify_certificates = !custom;
    cc->key_log = c.key_log;
    // A config list given directly wins, and no DNS lookup is made then.
    if (!c.ech_config_list.empty()) {
      cc->ech_config_list = c.ech_config_list;
    } else if (!c.ech_dns_server.empty()) {
      EchDnsQuery q;
      q.server = c.ech_dns_server;
      q.name = c.ech_dns_name.empty() ? server_name : c.ech_dns_name;
      q.sockopt = c.EchSocketSettings;
      // Without a separate ECH name the server name is what gets queried, so an IP literal is
      // turned down before the lookup.
      if (c.ech_dns_name.empty() && IsIpLiteral(server_name))
        co_return Error::New(kComponent,
                             "Using DNS for ECH Config needs serverName or use Server format example.com+https://1.1.1.1/dns-query");
      auto list = co_await LookupEchConfig(ctx, std::move(q), std::move(ech_resolver));
      if (!list) co_return list.error();
      cc->ech_config_list = std::move(*list);
    }
    auto client = std::make_unique<Client>(std::move(conn), cc);
    // The callback holds its own copy of `v`, since it is stored in a client that outlives this
    // coroutine.
    if (custom) client->set_verify_callback([v](std::span<const Bytes> chain) { return VerifyPeerCertificates(chain, v); });
    if (http11_only || (alpn.size() == 1 && alpn[0] == "http/1.1")) {
      // A handshake that must end on HTTP/1.1 (WebSocket-style).
      if (!cc->ech_config_list.empty()) {
        client->set_alpn({"http/1.1"});
      } else {
        // For example, a configured "h2" alone becomes "http/1.1", while "h2", "http/1.1" is
        // passed on unchanged.
        client->set_alpn(WebsocketAlpn(alpn));
        client->set_append_alpn(true);
      }
    } else {
      client->set_alpn(alpn);
    }
    secured = std::move(client);
  } else {
    PlainClientSettings s;
    s.server_name = server_name;
    s.alpn = alpn;
    s.roots = c.roots;
    if (custom) s.verify = [v](std::span<const Bytes> chain) { return VerifyPeerCertificates(chain, v); };
    s.min_version = c.min_version;
    s.max_version = c.max_version;
    s.cipher_suites = c.CipherSuites;
    s.curves = c.curve_ids;
    s.key_log = c.key_log;
    s.session_resumption = c.EnableSessionResumption;
    s.session_key = SessionKey(c, server_name, v);
    secured = std::make_unique<PlainClient>(std::move(conn), std::move(s));
  }

  // Declared outside the block so that the result survives while the guard, which refers to
  // `*secured`, is gone before the stream is closed or handed to the caller.
  Result<void> h;
  {
    // A cancelled context (the flow's, or the handshake's deadline) ends the handshake.
    signal::CloseOnCancel guard(ctx, co_await boost::asio::this_coro::executor, *secured);
    h = co_await secured->Handshake();
  }
  if (!h) {
    secured->close();
    if (mitm_names)
      co_return Error::New(kComponent, "MITM freedom RAW TLS: failed to verify Domain Fronting certificate from ",
                           server_name)
          .Base(h.error())
          .AtWarning();
    co_return h.error();
  }
  // Here both "h2" and "http/1.1" were offered, but only "h2" is accepted: a server that picks
  // "http/1.1" or nothing ends in this error even though its handshake succeeded.
  if (mitm_alpn && !alpn11 && secured->negotiated_protocol() != "h2") {
    secured->close();
    co_return Error::New(kComponent, "MITM freedom RAW TLS: unexpected Negotiated Protocol (",
                         secured->negotiated_protocol(), ") with ", server_name)
        .AtWarning();
  }
  co_return secured;
}

}  // namespace kh::tls
