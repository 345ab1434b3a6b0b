/*
 * Decodes the handshake messages a TLS client receives and ties failures to alerts.
 * HandshakeReassembler::Next cuts whole messages out of buffered bytes; each parser then takes a
 * message body without its 4-byte header and returns a struct that owns copies of the fields.
 * Hello and certificate extensions go through ForEachExtension, which applies the duplicate and
 * allowed-type rules before a callback decodes the body. Errors carry an alert as their code,
 * which AlertOf recovers for the caller.
 */
#include "core/transport/internet/tls/messages.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";

// Lets an alert number travel as a std::error_code, with AlertName supplying the text.
class AlertCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls-alert"; }
  std::string message(int c) const override { return std::string(AlertName(static_cast<uint8_t>(c))); }
};
// Error categories compare by address, so AlertOf recognises only codes built with this one
// object.
const AlertCategory kAlertCategory;

Error Decode(std::string_view what) {
  return MakeProtocolError(AlertDescription::DecodeError, std::string("tls: malformed ") + std::string(what));
}

bool Offered(const std::vector<uint16_t>& offered, uint16_t t) {
  return std::find(offered.begin(), offered.end(), t) != offered.end();
}

// Walks an extension block, refusing duplicates and types not in `allowed`.
template <typename Fn>
Result<void> ForEachExtension(Reader& exts, const std::vector<uint16_t>& allowed, std::vector<uint16_t>& seen,
                              std::string_view where, Fn&& fn) {
  // `seen` collects the types in wire order and doubles as the caller's record of what arrived,
  // such as ServerHello::extension_types.
  while (!exts.empty()) {
    uint16_t type = 0;
    Reader body;
    if (!exts.u16(type) || !exts.vec16(body)) return Decode(where);
    // Tested before the allowed list, so a repeated type is reported as illegal_parameter and not
    // as unsupported_extension.
    if (std::find(seen.begin(), seen.end(), type) != seen.end())
      return MakeProtocolError(AlertDescription::IllegalParameter,
                               fmt::format("tls: duplicate extension {} in {}", type, where));
    seen.push_back(type);
    if (!Offered(allowed, type))
      return MakeProtocolError(AlertDescription::UnsupportedExtension,
                               fmt::format("tls: server sent unrequested extension {} in {}", type, where));
    KH_TRY(fn(type, body));
  }
  return Ok();
}

// A server answers with exactly one protocol, so an empty name or a second entry is malformed. The
// body 00 03 02 68 32 gives "h2".
Result<std::string> ReadAlpn(Reader& body) {
  Reader list;
  ByteView proto;
  if (!body.vec16(list) || !list.vec8(proto) || proto.empty() || !list.empty() || !body.empty())
    return Decode("application_layer_protocol_negotiation");
  return std::string(proto.begin(), proto.end());
}
}  // namespace

// A HelloRetryRequest has the same message type as a ServerHello and is told apart only by this
// fixed random value from TLS 1.3.
const uint8_t kHelloRetryRequestRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

Error MakeProtocolError(AlertDescription alert, std::string_view message) {
  return Error::New(kComponent, message).WithCode(std::error_code(static_cast<int>(alert), kAlertCategory));
}

Error WithAlert(const Error& e, AlertDescription alert) {
  return e.WithCode(std::error_code(static_cast<int>(alert), kAlertCategory));
}

// Walks from the outermost error inwards, so an alert set by a later wrapper wins over one deeper
// in the chain. No alert in the chain gives nullopt.
std::optional<AlertDescription> AlertOf(const Error& e) {
  for (Error x = e; x; x = x.Unwrap())
    if (x.code().category() == kAlertCategory) return static_cast<AlertDescription>(x.code().value());
  return std::nullopt;
}

// `offered` lists the extension types the client sent; an answer outside it is refused. Version,
// suite and compression are stored as received, without judging whether they were offered.
Result<ServerHello> ParseServerHello(ByteView body, const std::vector<uint16_t>& offered) {
  Reader r(body);
  ServerHello sh;
  ByteView random, sid;
  if (!r.u16(sh.legacy_version) || !r.bytes(32, random) || !r.vec8(sid) || sid.size() > 32 ||
      !r.u16(sh.cipher_suite) || !r.u8(sh.compression))
    return Decode("ServerHello");
  std::memcpy(sh.random, random.data(), 32);
  sh.session_id.assign(sid.begin(), sid.end());
  // Must be settled before the extensions are read: it decides whether a cookie is allowed and
  // which shape key_share has.
  sh.is_hrr = std::memcmp(sh.random, kHelloRetryRequestRandom, 32) == 0;
  if (r.empty()) return sh;  // TLS 1.2 without extensions
  Reader exts;
  if (!r.vec16(exts) || !r.empty()) return Decode("ServerHello");
  std::vector<uint16_t> allowed = offered;
  // The cookie is the one extension a server may send unasked, and only in a HelloRetryRequest.
  if (sh.is_hrr) allowed.push_back(ext::Cookie);
  KH_TRY(ForEachExtension(exts, allowed, sh.extension_types, "ServerHello", [&](uint16_t type, Reader& b) -> Result<void> {
    switch (type) {
      case ext::SupportedVersions:
        if (!b.u16(sh.selected_version) || !b.empty()) return Decode("supported_versions");
        break;
      case ext::KeyShare:
        // A retry names just the group it wants, 2 bytes in all; a real ServerHello adds the
        // server's key, which may not be empty.
        if (sh.is_hrr) {
          if (!b.u16(sh.key_share_group) || !b.empty()) return Decode("key_share");
        } else {
          ByteView k;
          if (!b.u16(sh.key_share_group) || !b.vec16(k) || k.empty() || !b.empty()) return Decode("key_share");
          sh.key_share.assign(k.begin(), k.end());
        }
        break;
      case ext::Cookie: {
        ByteView c;
        if (!b.vec16(c) || c.empty() || !b.empty()) return Decode("cookie");
        sh.cookie.assign(c.begin(), c.end());
        break;
      }
      case ext::ExtendedMasterSecret:
        if (!b.empty()) return Decode("extended_master_secret");
        sh.extended_master_secret = true;
        break;
      case ext::RenegotiationInfo: {
        ByteView v;
        if (!b.vec8(v) || !b.empty()) return Decode("renegotiation_info");
        sh.renegotiation_info = true;
        // The body is kept so that the caller can check its content; here only its framing is
        // verified.
        sh.renegotiation_info_body.assign(v.begin(), v.end());
        break;
      }
      case ext::SessionTicket:
        if (!b.empty()) return Decode("session_ticket");
        sh.session_ticket = true;
        break;
      case ext::StatusRequest:
        if (!b.empty()) return Decode("status_request");
        sh.status_request = true;
        break;
      case ext::SignedCertificateTimestamp:
        sh.sct = true;
        break;
      case ext::Alpn: {
        auto a = ReadAlpn(b);
        if (!a) return a.error();
        sh.alpn = std::move(*a);
        break;
      }
      case ext::EcPointFormats: {
        ByteView f;
        if (!b.vec8(f) || f.empty() || !b.empty()) return Decode("ec_point_formats");
        // Format 0 is uncompressed; a list that is sent has to include it.
        if (std::find(f.begin(), f.end(), 0) == f.end())
          return MakeProtocolError(AlertDescription::IllegalParameter, "tls: server does not support uncompressed points");
        break;
      }
      case ext::PreSharedKey:
        sh.has_pre_shared_key = true;
        break;
      case ext::RecordSizeLimit:
        if (!b.u16(sh.record_size_limit) || !b.empty()) return Decode("record_size_limit");
        // 64 is the smallest limit the extension permits, so 64 passes and 63 does not.
        if (sh.record_size_limit < 64)
          return MakeProtocolError(AlertDescription::IllegalParameter, "tls: record_size_limit below 64");
        break;
      case ext::EncryptedClientHello: {
        ByteView c;
        // The 8 confirmation bytes are an extension only in a HelloRetryRequest; in a plain
        // ServerHello this type is a decode error.
        if (!sh.is_hrr || !b.bytes(8, c) || !b.empty()) return Decode("encrypted_client_hello");
        sh.ech_confirmation.assign(c.begin(), c.end());
        break;
      }
      // Other offered types are accepted with their body unread, though extension_types still
      // lists them.
      default:
        break;
    }
    return Ok();
  }));
  return sh;
}

// Unlike in ServerHello, the extension block is mandatory here, even if its length is zero.
Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body, const std::vector<uint16_t>& offered) {
  Reader r(body), exts;
  if (!r.vec16(exts) || !r.empty()) return Decode("EncryptedExtensions");
  EncryptedExtensions ee;
  KH_TRY(ForEachExtension(exts, offered, ee.extension_types, "EncryptedExtensions",
                          [&](uint16_t type, Reader& b) -> Result<void> {
    switch (type) {
      case ext::Alpn: {
        auto a = ReadAlpn(b);
        if (!a) return a.error();
        ee.alpn = std::move(*a);
        break;
      }
      case ext::ApplicationSettings:
      case ext::ApplicationSettingsOld: {
        ee.alps = true;
        // Two code points are in use, so the one the server chose is remembered. The settings are
        // opaque and kept whole.
        ee.alps_type = type;
        ByteView s = b.rest();
        ee.alps_settings.assign(s.begin(), s.end());
        break;
      }
      case ext::RecordSizeLimit:
        if (!b.u16(ee.record_size_limit) || !b.empty()) return Decode("record_size_limit");
        if (ee.record_size_limit < 64)
          return MakeProtocolError(AlertDescription::IllegalParameter, "tls: record_size_limit below 64");
        break;
      case ext::EarlyData:
        if (!b.empty()) return Decode("early_data");
        ee.early_data = true;
        break;
      case ext::EncryptedClientHello: {
        // Stored undecoded; this parser does not check the config list inside.
        ByteView s = b.rest();
        ee.ech_retry_configs.assign(s.begin(), s.end());
        break;
      }
      case ext::ServerName:
        // The server only acknowledges the name, so the body has to be empty.
        if (!b.empty()) return Decode("server_name");
        break;
      // Extensions that only belong in other messages.
      case ext::KeyShare:
      case ext::SupportedVersions:
      case ext::PreSharedKey:
      case ext::Cookie:
      case ext::StatusRequest:
      case ext::SignedCertificateTimestamp:
        // The client may well have offered these types, so the allowed list alone would let them
        // through.
        return MakeProtocolError(AlertDescription::IllegalParameter,
                                 fmt::format("tls: extension {} in EncryptedExtensions", type));
      default:
        break;
    }
    return Ok();
  }));
  return ee;
}

Result<CertificateMsg> ParseCertificate(ByteView body, bool tls13) {
  Reader r(body), list;
  CertificateMsg m;
  if (tls13) {
    ByteView ctx;
    if (!r.vec8(ctx)) return Decode("Certificate");
    m.request_context.assign(ctx.begin(), ctx.end());
  }
  if (!r.vec24(list) || !r.empty()) return Decode("Certificate");
  while (!list.empty()) {
    CertificateEntry e;
    ByteView der;
    if (!list.vec24(der) || der.empty()) return Decode("Certificate");
    e.der.assign(der.begin(), der.end());
    if (tls13) {
      Reader exts;
      if (!list.vec16(exts)) return Decode("Certificate");
      // Declared inside the loop because duplicates are judged per certificate: every entry may
      // carry its own OCSP response.
      std::vector<uint16_t> seen;
      const std::vector<uint16_t> allowed = {ext::StatusRequest, ext::SignedCertificateTimestamp};
      KH_TRY(ForEachExtension(exts, allowed, seen, "Certificate", [&](uint16_t type, Reader& b) -> Result<void> {
        if (type == ext::StatusRequest) {
          uint8_t status_type = 0;
          ByteView resp;
          // Status type 1 is OCSP, the only one accepted.
          if (!b.u8(status_type) || status_type != 1 || !b.vec24(resp) || resp.empty() || !b.empty())
            return Decode("CertificateStatus");
          e.ocsp_response.assign(resp.begin(), resp.end());
        } else {
          // The allowed list holds two types, so this branch is the timestamp list, kept
          // undecoded.
          ByteView s = b.rest();
          e.sct_list.assign(s.begin(), s.end());
        }
        return Ok();
      }));
    }
    m.entries.push_back(std::move(e));
  }
  return m;
}

// `length` is the size the server claims for the uncompressed message. It is checked against
// max_length before memory is reserved, and the output has to match it exactly.
Result<Bytes> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered, size_t max_length) {
  Reader r(body);
  uint16_t alg = 0;
  uint32_t length = 0;
  ByteView data;
  if (!r.u16(alg) || !r.u24(length) || !r.vec24(data) || data.empty() || !r.empty())
    return Decode("CompressedCertificate");
  if (!Offered(offered, alg))
    return MakeProtocolError(AlertDescription::IllegalParameter, "tls: server used an unoffered certificate compression");
  // A claim of zero bytes takes this path as well.
  if (length == 0 || length > max_length)
    return MakeProtocolError(AlertDescription::BadCertificate,
                             fmt::format("tls: compressed certificate of {} bytes exceeds the limit", length));
  Bytes out(length);
  bool ok = false;
  switch (alg) {
    case cert_compression::Zlib: {
      // Goes in as the capacity of `out` and comes back as the bytes written. A stream that would
      // produce more fails in uncompress; one that produces fewer fails the comparison.
      uLongf n = length;
      ok = uncompress(out.data(), &n, data.data(), static_cast<uLong>(data.size())) == Z_OK && n == length;
      break;
    }
    case cert_compression::Brotli: {
      size_t n = length;
      // Same contract as zlib: `n` is capacity first, then the decoded size.
      ok = BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
           n == length;
      break;
    }
    case cert_compression::Zstd: {
      // The frame's declared size (when present) must agree; decompression stops at `length`.
      size_t n = ZSTD_decompress(out.data(), length, data.data(), data.size());
      ok = !ZSTD_isError(n) && n == length;
      break;
    }
    // An algorithm that was offered but has no decoder here leaves `ok` false and ends as
    // bad_certificate.
    default:
      break;
  }
  if (!ok) return MakeProtocolError(AlertDescription::BadCertificate, "tls: failed to decompress certificate");
  return out;
}

Result<CertificateRequestMsg> ParseCertificateRequest(ByteView body, bool tls13) {
  Reader r(body);
  CertificateRequestMsg m;
  // Reads one length-prefixed list of schemes into `m`, refusing an empty or odd-sized one. It
  // leaves whatever follows in `b`, since TLS 1.3 expects nothing there and TLS 1.2 expects the
  // authorities.
  auto sigalgs = [&](Reader& b) -> bool {
    Reader l;
    if (!b.vec16(l) || l.left() % 2 || l.empty()) return false;
    while (!l.empty()) {
      uint16_t v = 0;
      l.u16(v);
      m.signature_algorithms.push_back(v);
    }
    return true;
  };
  if (tls13) {
    ByteView ctx;
    Reader exts;
    if (!r.vec8(ctx) || !r.vec16(exts) || !r.empty()) return Decode("CertificateRequest");
    m.context.assign(ctx.begin(), ctx.end());
    std::vector<uint16_t> seen;
    while (!exts.empty()) {
      uint16_t type = 0;
      Reader b;
      if (!exts.u16(type) || !exts.vec16(b)) return Decode("CertificateRequest");
      if (std::find(seen.begin(), seen.end(), type) != seen.end()) return Decode("CertificateRequest");
      seen.push_back(type);
      // Extensions other than signature_algorithms are skipped undecoded.
      if (type == ext::SignatureAlgorithms && (!sigalgs(b) || !b.empty())) return Decode("CertificateRequest");
    }
    // The helper refuses an empty list, so nothing collected means the extension itself was
    // missing.
    if (m.signature_algorithms.empty())
      return MakeProtocolError(AlertDescription::MissingExtension, "tls: CertificateRequest without signature_algorithms");
    return m;
  }
  ByteView types;
  Reader cas;
  // The || chain reads the fields in wire order: certificate types, schemes, authorities. Only the
  // schemes are kept.
  if (!r.vec8(types) || types.empty() || !sigalgs(r) || !r.vec16(cas) || !r.empty())
    return Decode("CertificateRequest");
  return m;
}

Result<CertificateVerifyMsg> ParseCertificateVerify(ByteView body) {
  Reader r(body);
  CertificateVerifyMsg m;
  ByteView s;
  if (!r.u16(m.scheme) || !r.vec16(s) || s.empty() || !r.empty()) return Decode("CertificateVerify");
  m.signature.assign(s.begin(), s.end());
  return m;
}

Result<ServerKeyExchangeMsg> ParseServerKeyExchange(ByteView body) {
  Reader r(body);
  ServerKeyExchangeMsg m;
  uint8_t curve_type = 0;
  ByteView pub, s;
  if (!r.u8(curve_type) || !r.u16(m.group) || !r.vec8(pub) || pub.empty()) return Decode("ServerKeyExchange");
  // Type 3 is named_curve, the one form whose layout matches the reads above.
  if (curve_type != 3)
    return MakeProtocolError(AlertDescription::HandshakeFailure, "tls: server selected an unsupported key exchange");
  // The server signs these exact bytes, so they are copied raw, from the start up to the reader's
  // position. This has to happen before scheme and signature are read. For X25519 it is 1 + 2 + 1
  // + 32 = 36 bytes.
  m.params.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(r.pos()));
  m.public_key.assign(pub.begin(), pub.end());
  if (!r.u16(m.scheme) || !r.vec16(s) || s.empty() || !r.empty()) return Decode("ServerKeyExchange");
  m.signature.assign(s.begin(), s.end());
  return m;
}

Result<NewSessionTicketMsg> ParseNewSessionTicket(ByteView body, bool tls13) {
  Reader r(body);
  NewSessionTicketMsg m;
  ByteView ticket;
  // The TLS 1.2 form has only lifetime and ticket, and here the ticket may be empty; the TLS 1.3
  // form below refuses an empty one.
  if (!tls13) {
    if (!r.u32(m.lifetime) || !r.vec16(ticket) || !r.empty()) return Decode("NewSessionTicket");
    m.ticket.assign(ticket.begin(), ticket.end());
    return m;
  }
  ByteView nonce;
  Reader exts;
  if (!r.u32(m.lifetime) || !r.u32(m.age_add) || !r.vec8(nonce) || !r.vec16(ticket) || ticket.empty() ||
      !r.vec16(exts) || !r.empty())
    return Decode("NewSessionTicket");
  m.nonce.assign(nonce.begin(), nonce.end());
  m.ticket.assign(ticket.begin(), ticket.end());
  while (!exts.empty()) {
    uint16_t type = 0;
    Reader b;
    if (!exts.u16(type) || !exts.vec16(b)) return Decode("NewSessionTicket");
    // In a ticket, early_data carries a 4-byte limit, unlike the empty form in
    // EncryptedExtensions. Without it max_early_data keeps its default; other extensions are
    // ignored.
    if (type == ext::EarlyData && (!b.u32(m.max_early_data) || !b.empty())) return Decode("NewSessionTicket");
  }
  return m;
}

// True means the peer asks for a key update in return (value 1), false that it does not (value 0).
Result<bool> ParseKeyUpdate(ByteView body) {
  Reader r(body);
  uint8_t v = 0;
  if (!r.u8(v) || !r.empty() || v > 1) return Decode("KeyUpdate");
  return v == 1;
}

// The TLS 1.2 message that carries a stapled OCSP response; its bytes are returned without being
// interpreted.
Result<Bytes> ParseCertificateStatus(ByteView body) {
  Reader r(body);
  uint8_t type = 0;
  ByteView resp;
  if (!r.u8(type) || type != 1 || !r.vec24(resp) || resp.empty() || !r.empty()) return Decode("CertificateStatus");
  return Bytes(resp.begin(), resp.end());
}

// Returns one whole message, header included, or an empty optional when more bytes are needed.
// pos_ marks how much of buf_ has been handed out, so one buffer can yield several messages over
// repeated calls. An error leaves pos_ in place, and calling again gives the same error.
Result<std::optional<Bytes>> HandshakeReassembler::Next() {
  size_t avail = buf_.size() - pos_;
  if (avail < 4) {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return std::optional<Bytes>();
  }
  // Byte 0 is the message type and the next three are the big-endian body length: 00 01 02 means
  // 258.
  size_t len = static_cast<size_t>(buf_[pos_ + 1]) << 16 | static_cast<size_t>(buf_[pos_ + 2]) << 8 | buf_[pos_ + 3];
  // Checked as soon as the header is there, so an oversized message is refused without waiting for
  // its body.
  if (len > kMaxMessage)
    return MakeProtocolError(AlertDescription::IllegalParameter,
                             fmt::format("tls: handshake message of {} bytes exceeds the limit", len));
  // A body of 2 bytes needs 6 in the buffer; until then nothing is consumed.
  if (avail < 4 + len) return std::optional<Bytes>();
  Bytes msg(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
            buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 4 + len));
  pos_ += 4 + len;
  // The buffer is reset only once fully drained, which avoids shifting bytes for each message; a
  // partial message stays where it is.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<Bytes>(std::move(msg));
}

std::string_view AlertName(uint8_t d) {
  // There is no default case, so compilers that check enum switches can point out a new alert
  // without a name. Unknown numbers fall through to the generic word at the end.
  switch (static_cast<AlertDescription>(d)) {
    case AlertDescription::CloseNotify: return "close notify";
    case AlertDescription::UnexpectedMessage: return "unexpected message";
    case AlertDescription::BadRecordMac: return "bad record MAC";
    case AlertDescription::RecordOverflow: return "record overflow";
    case AlertDescription::HandshakeFailure: return "handshake failure";
    case AlertDescription::BadCertificate: return "bad certificate";
    case AlertDescription::UnsupportedCertificate: return "unsupported certificate";
    case AlertDescription::CertificateRevoked: return "revoked certificate";
    case AlertDescription::CertificateExpired: return "expired certificate";
    case AlertDescription::CertificateUnknown: return "unknown certificate";
    case AlertDescription::IllegalParameter: return "illegal parameter";
    case AlertDescription::UnknownCa: return "unknown certificate authority";
    case AlertDescription::AccessDenied: return "access denied";
    case AlertDescription::DecodeError: return "error decoding message";
    case AlertDescription::DecryptError: return "error decrypting message";
    case AlertDescription::ProtocolVersion: return "protocol version not supported";
    case AlertDescription::InsufficientSecurity: return "insufficient security level";
    case AlertDescription::InternalError: return "internal error";
    case AlertDescription::InappropriateFallback: return "inappropriate fallback";
    case AlertDescription::UserCanceled: return "user canceled";
    case AlertDescription::NoRenegotiation: return "no renegotiation";
    case AlertDescription::MissingExtension: return "missing extension";
    case AlertDescription::UnsupportedExtension: return "unsupported extension";
    case AlertDescription::UnrecognizedName: return "unrecognized name";
    case AlertDescription::BadCertificateStatusResponse: return "bad certificate status response";
    case AlertDescription::UnknownPskIdentity: return "unknown PSK identity";
    case AlertDescription::CertificateRequired: return "certificate required";
    case AlertDescription::NoApplicationProtocol: return "no application protocol";
    case AlertDescription::EchRequired: return "encrypted client hello required";
  }
  return "alert";
}

}  // namespace kh::tls
