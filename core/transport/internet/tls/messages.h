// Parsers of the server's handshake messages and the handshake-message reassembler.
//
// Every parser reads peer bytes through the checked `Reader`: a length that runs past its
// enclosing block, trailing bytes, a duplicate extension or an extension the client did not
// offer is an error (the caller turns it into the matching alert). Parsed values point into the
// message bytes where that is cheap; certificates are copied out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/wire.h"

namespace kh::tls {

// An error with the alert the client sends for it.
struct ProtocolError {
  AlertDescription alert;
  std::string message;
};
Error MakeProtocolError(AlertDescription alert, std::string_view message);
// Gives `e` the alert the client sends for it (keeping its text).
Error WithAlert(const Error& e, AlertDescription alert);
// The alert carried by an error (made by MakeProtocolError or WithAlert), if any.
std::optional<AlertDescription> AlertOf(const Error& e);

// The SHA-256 of "HelloRetryRequest": the random of a HelloRetryRequest.
extern const uint8_t kHelloRetryRequestRandom[32];

struct ServerHello {
  uint16_t legacy_version = 0;
  uint8_t random[32] = {};
  Bytes session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression = 0;
  bool is_hrr = false;
  uint16_t selected_version = 0;  // from supported_versions, 0 when absent
  uint16_t key_share_group = 0;   // ServerHello: the server's share; HRR: the selected group
  Bytes key_share;
  Bytes cookie;
  bool extended_master_secret = false;
  bool renegotiation_info = false;
  Bytes renegotiation_info_body;
  bool session_ticket = false;
  bool status_request = false;
  bool sct = false;
  std::string alpn;  // TLS 1.2
  bool has_pre_shared_key = false;
  Bytes ech_confirmation;  // HRR encrypted_client_hello (8 bytes)
  uint16_t record_size_limit = 0;  // TLS 1.2
  std::vector<uint16_t> extension_types;
};

// Parses ServerHello/HelloRetryRequest bodies (without the 4-byte header). `offered` is the list
// of extension types the ClientHello carried.
Result<ServerHello> ParseServerHello(ByteView body, const std::vector<uint16_t>& offered);

struct EncryptedExtensions {
  std::string alpn;
  bool alps = false;
  uint16_t alps_type = 0;
  Bytes alps_settings;
  uint16_t record_size_limit = 0;
  bool early_data = false;
  Bytes ech_retry_configs;
  std::vector<uint16_t> extension_types;
};
Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body, const std::vector<uint16_t>& offered);

struct CertificateEntry {
  Bytes der;
  Bytes ocsp_response;
  Bytes sct_list;
};
struct CertificateMsg {
  Bytes request_context;
  std::vector<CertificateEntry> entries;
};
// TLS 1.3 Certificate (with per-entry extensions) or TLS 1.2 Certificate (plain list).
Result<CertificateMsg> ParseCertificate(ByteView body, bool tls13);

// CompressedCertificate (RFC 8879): decompresses into a Certificate message body. `offered` is
// the algorithms list of the ClientHello; `max_length` bounds the announced uncompressed length.
Result<Bytes> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered, size_t max_length);

struct CertificateRequestMsg {
  Bytes context;  // TLS 1.3
  std::vector<uint16_t> signature_algorithms;
};
Result<CertificateRequestMsg> ParseCertificateRequest(ByteView body, bool tls13);

struct CertificateVerifyMsg {
  uint16_t scheme = 0;
  Bytes signature;
};
Result<CertificateVerifyMsg> ParseCertificateVerify(ByteView body);

struct ServerKeyExchangeMsg {
  uint16_t group = 0;
  Bytes public_key;
  Bytes params;  // curve_type..public key, as signed
  uint16_t scheme = 0;
  Bytes signature;
};
Result<ServerKeyExchangeMsg> ParseServerKeyExchange(ByteView body);

struct NewSessionTicketMsg {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  Bytes nonce;
  Bytes ticket;
  uint32_t max_early_data = 0;
};
Result<NewSessionTicketMsg> ParseNewSessionTicket(ByteView body, bool tls13);

// KeyUpdate: gives true when the peer asks for our update too.
Result<bool> ParseKeyUpdate(ByteView body);

// TLS 1.2 CertificateStatus (OCSP): the response bytes.
Result<Bytes> ParseCertificateStatus(ByteView body);

// Collects handshake bytes from records and hands out whole messages. Messages may span
// records and records may hold several messages.
class HandshakeReassembler {
 public:
  static constexpr size_t kMaxMessage = 256 * 1024;

  void Append(ByteView fragment) { buf_.insert(buf_.end(), fragment.begin(), fragment.end()); }
  // The next whole message (header included), or nothing yet. Fails on a message over the limit.
  Result<std::optional<Bytes>> Next();
  // True while part of a message is held (a record boundary inside a message).
  bool partial() const { return pos_ < buf_.size(); }

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

}  // namespace kh::tls
