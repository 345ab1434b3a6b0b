// Code points of the TLS protocol used by the engine (IANA registry values).
#pragma once

#include <cstdint>
#include <string_view>

namespace kh::tls {

// The numbers rise with the protocol version, so two versions can be compared as plain integers.
// TLS 1.3 still writes 0x0303 in its old version fields: RecordAead::SealInto puts 3, 3 in every
// record header and the real version is agreed through the SupportedVersions extension.
inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// This is the first byte of a record. A protected TLS 1.3 record shows ApplicationData there
// whatever it carries, and the real type is the last non-zero byte of the decrypted content.
enum class ContentType : uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
};

// This is the first byte of a handshake message, followed by a 24-bit length; both are part of
// what the transcript hashes.
enum class HandshakeType : uint8_t {
  HelloRequest = 0,
  ClientHello = 1,
  ServerHello = 2,
  NewSessionTicket = 4,
  EndOfEarlyData = 5,
  EncryptedExtensions = 8,
  Certificate = 11,
  ServerKeyExchange = 12,
  CertificateRequest = 13,
  ServerHelloDone = 14,
  CertificateVerify = 15,
  ClientKeyExchange = 16,
  Finished = 20,
  CertificateStatus = 22,
  KeyUpdate = 24,
  CompressedCertificate = 25,
  // Not sent on the wire: Transcript::ReplaceWithMessageHash uses it as the type of the synthetic
  // message that stands for the first ClientHello after a HelloRetryRequest.
  MessageHash = 254,
};

namespace ext {
inline constexpr uint16_t ServerName = 0;
inline constexpr uint16_t StatusRequest = 5;
inline constexpr uint16_t SupportedGroups = 10;
inline constexpr uint16_t EcPointFormats = 11;
inline constexpr uint16_t SignatureAlgorithms = 13;
inline constexpr uint16_t UseSrtp = 14;
inline constexpr uint16_t Heartbeat = 15;
inline constexpr uint16_t Alpn = 16;
inline constexpr uint16_t StatusRequestV2 = 17;
inline constexpr uint16_t SignedCertificateTimestamp = 18;
inline constexpr uint16_t Padding = 21;
inline constexpr uint16_t EncryptThenMac = 22;
inline constexpr uint16_t ExtendedMasterSecret = 23;
inline constexpr uint16_t CompressCertificate = 27;
inline constexpr uint16_t RecordSizeLimit = 28;
inline constexpr uint16_t DelegatedCredentials = 34;
inline constexpr uint16_t SessionTicket = 35;
inline constexpr uint16_t PreSharedKey = 41;
inline constexpr uint16_t EarlyData = 42;
inline constexpr uint16_t SupportedVersions = 43;
inline constexpr uint16_t Cookie = 44;
inline constexpr uint16_t PskKeyExchangeModes = 45;
inline constexpr uint16_t CertificateAuthorities = 47;
inline constexpr uint16_t PostHandshakeAuth = 49;
inline constexpr uint16_t SignatureAlgorithmsCert = 50;
inline constexpr uint16_t KeyShare = 51;
inline constexpr uint16_t NextProtocolNegotiation = 13172;
// The old and the new code point are separate extensions to a peer, which ignores the one it does
// not know, so they cannot be swapped.
inline constexpr uint16_t ApplicationSettingsOld = 17513;
inline constexpr uint16_t ApplicationSettings = 17613;
inline constexpr uint16_t ChannelId = 30032;
inline constexpr uint16_t TrustAnchors = 0xca34;
inline constexpr uint16_t EncryptedClientHello = 0xfe0d;
// Belongs inside the encrypted inner ClientHello, where it refers to extensions copied from the
// outer one.
inline constexpr uint16_t EchOuterExtensions = 0xfd00;
inline constexpr uint16_t RenegotiationInfo = 0xff01;
}  // namespace ext

namespace group {
inline constexpr uint16_t Secp256r1 = 23;
inline constexpr uint16_t Secp384r1 = 24;
inline constexpr uint16_t Secp521r1 = 25;
inline constexpr uint16_t X25519 = 29;
inline constexpr uint16_t X448 = 30;
// The finite-field groups have a code point here but no key share code: GroupSupported answers
// false for them, as it does for X448.
inline constexpr uint16_t Ffdhe2048 = 256;
inline constexpr uint16_t Ffdhe3072 = 257;
// The order of the two halves differs between the hybrids: this one puts the elliptic curve part
// first, X25519MlKem768 puts the ML-KEM part first. Code for one cannot be reused for the other by
// changing sizes.
inline constexpr uint16_t Secp256r1MlKem768 = 4587;
inline constexpr uint16_t X25519MlKem768 = 4588;
inline constexpr uint16_t Secp384r1MlKem1024 = 4589;
// The draft predecessor of X25519MlKem768. The two do not interoperate, and KeyShare::Generate
// refuses this one.
inline constexpr uint16_t X25519Kyber768Draft00 = 0x6399;
}  // namespace group

namespace sig {
// In the older values the high byte is the hash and the low byte the key type: 0x0401 is SHA-256
// (4) with RSA (1), 0x0403 SHA-256 with ECDSA (3). The 0x08xx values do not split this way.
inline constexpr uint16_t RsaPkcs1Sha1 = 0x0201;
inline constexpr uint16_t EcdsaSha1 = 0x0203;
inline constexpr uint16_t RsaPkcs1Sha256 = 0x0401;
inline constexpr uint16_t EcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint16_t RsaPkcs1Sha384 = 0x0501;
inline constexpr uint16_t EcdsaSecp384r1Sha384 = 0x0503;
inline constexpr uint16_t RsaPkcs1Sha512 = 0x0601;
inline constexpr uint16_t EcdsaSecp521r1Sha512 = 0x0603;
// Rsae means PSS signatures by an ordinary RSA key, Pss those by a key whose certificate marks it
// as PSS only. PublicKey::Verify keeps the two apart.
inline constexpr uint16_t RsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t RsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t RsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t Ed25519 = 0x0807;
inline constexpr uint16_t Ed448 = 0x0808;
inline constexpr uint16_t RsaPssPssSha256 = 0x0809;
inline constexpr uint16_t RsaPssPssSha384 = 0x080a;
inline constexpr uint16_t RsaPssPssSha512 = 0x080b;
}  // namespace sig

namespace suite {
// TLS 1.3 suites name only the AEAD and the hash; key exchange and signature are negotiated by
// extensions.
inline constexpr uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;
inline constexpr uint16_t ECDHE_ECDSA_AES128_GCM_SHA256 = 0xc02b;
inline constexpr uint16_t ECDHE_RSA_AES128_GCM_SHA256 = 0xc02f;
inline constexpr uint16_t ECDHE_ECDSA_AES256_GCM_SHA384 = 0xc02c;
inline constexpr uint16_t ECDHE_RSA_AES256_GCM_SHA384 = 0xc030;
// Here RSA has the lower number, while in the GCM pairs above ECDSA does.
inline constexpr uint16_t ECDHE_RSA_CHACHA20_POLY1305 = 0xcca8;
inline constexpr uint16_t ECDHE_ECDSA_CHACHA20_POLY1305 = 0xcca9;
// The CBC and plain RSA suites from here on have no row in the kSuites table, so FindSuite returns
// nullptr for them.
inline constexpr uint16_t ECDHE_ECDSA_AES128_CBC_SHA = 0xc009;
inline constexpr uint16_t ECDHE_ECDSA_AES256_CBC_SHA = 0xc00a;
inline constexpr uint16_t ECDHE_RSA_AES128_CBC_SHA = 0xc013;
inline constexpr uint16_t ECDHE_RSA_AES256_CBC_SHA = 0xc014;
inline constexpr uint16_t ECDHE_ECDSA_AES128_CBC_SHA256 = 0xc023;
inline constexpr uint16_t ECDHE_RSA_AES128_CBC_SHA256 = 0xc027;
inline constexpr uint16_t RSA_AES128_GCM_SHA256 = 0x009c;
inline constexpr uint16_t RSA_AES256_GCM_SHA384 = 0x009d;
inline constexpr uint16_t RSA_AES128_CBC_SHA = 0x002f;
inline constexpr uint16_t RSA_AES256_CBC_SHA = 0x0035;
inline constexpr uint16_t RSA_3DES_EDE_CBC_SHA = 0x000a;
// A signal in the client's suite list, not a cipher; a server cannot select it.
inline constexpr uint16_t EMPTY_RENEGOTIATION_INFO_SCSV = 0x00ff;
}  // namespace suite

namespace cert_compression {
inline constexpr uint16_t Zlib = 1;
inline constexpr uint16_t Brotli = 2;
inline constexpr uint16_t Zstd = 3;
}  // namespace cert_compression

enum class AlertDescription : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  RecordOverflow = 22,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCa = 48,
  AccessDenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
  InappropriateFallback = 86,
  UserCanceled = 90,
  NoRenegotiation = 100,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  UnrecognizedName = 112,
  BadCertificateStatusResponse = 113,
  UnknownPskIdentity = 115,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
  EchRequired = 121,
};

// The alert's name as written in the TLS registry ("handshake failure" style).
std::string_view AlertName(uint8_t description);

// GREASE values (RFC 8701) are 0x?a?a with both bytes equal.
inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

}  // namespace kh::tls
