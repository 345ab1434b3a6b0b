// TLS client security at dial time: turns a connected stream and the built "tlsSettings" into a
// secured stream, with the configured fingerprint (the engine) or the plain libssl client.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/ech_dns.h"
#include "core/transport/internet/tls/secure_stream.h"

namespace kh::tls {

// The replacement verification used when names to verify against or pinned hashes are
// configured (the library's own check is then off):
// - pinned hashes: the leaf's hash accepts at once; else the first intermediate whose hash
//   matches and that is a CA becomes the only trusted root; else "peer cert is unrecognized
//   (against pinnedPeerCertSha256)";
// - names: the chain must verify for one of them (in order) against the pinned CA or `roots`;
// - a pinned CA without names: the chain must verify for `server_name` against it.
struct PeerVerification {
  std::shared_ptr<const TrustStore> roots;  // nullptr: the system roots
  std::vector<std::string> names;
  std::vector<Sha256Value> pinned;
  std::string server_name;
  std::time_t at = 0;  // verification time, 0 = now (tests)
};
Result<void> VerifyPeerCertificates(std::span<const Bytes> chain, const PeerVerification& v);

// Secures `conn` for a connection to `destination` (its address text is the server name when
// none is configured). `ctx` carries the session values the "fromMitm" settings read. The
// handshake has completed when this returns a stream.
//
// `http11_only` asks for the handshake that must end on HTTP/1.1 (the WebSocket transport always
// does; the raw TCP transport does when the ALPN list is exactly "http/1.1"): the shape's ALPN
// list is replaced by WebsocketAlpn of the configured one (an ALPN extension is added when the
// shape has none); with ECH only the ALPN list is set to "http/1.1".
//
// An "echConfigList" that names a DNS server is looked up through `ech_resolver` (see
// LookupEchConfig); without one such a dial fails.
Task<Result<std::unique_ptr<SecureStream>>> SecureClient(stream::StreamPtr conn, std::shared_ptr<const Config> config,
                                                         Context ctx, net::Destination destination,
                                                         bool http11_only = false, EchDnsResolver ech_resolver = {});

// The ALPN list a handshake that must end on HTTP/1.1 offers: the configured list when it is
// exactly "h2", "http/1.1", else "http/1.1" alone.
std::vector<std::string> WebsocketAlpn(const std::vector<std::string>& configured);

}  // namespace kh::tls
