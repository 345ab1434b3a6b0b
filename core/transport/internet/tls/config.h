// "tlsSettings": the JSON form, its validation and the built configuration of TLS client
// security.
//
// ParseTlsSettings reads the JSON object (keys without regard to case, unknown keys ignored) into
// TlsSettingsJson, a plain record of what was written; Build validates it with the
// configuration's own error texts and gives the immutable Config that all connections of the
// outbound share. Build also prepares what every connection needs (trust pool, key log, decoded
// ECH list), so a dial does no file or configuration work.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/core/config.h"
#include "core/transport/internet/tls/keylog.h"
#include "core/transport/internet/tls/shape.h"
#include "core/transport/internet/tls/verify.h"

namespace boost::json {
class value;
}
namespace kh::transport::internet {
struct SocketConfig;
}

namespace kh::tls {

enum class CertificateUsage : int32_t { ENCIPHERMENT = 0, AUTHORITY_VERIFY = 1, AUTHORITY_ISSUE = 2 };

struct CertificateConfig {
  std::string Certificate;  // PEM
  std::string Key;          // PEM; read only when given inline (the client never needs a key file)
  CertificateUsage Usage = CertificateUsage::ENCIPHERMENT;
  uint64_t OcspStapling = 0;
  bool OneTimeLoading = false;
  bool BuildChain = false;
};

using Sha256Value = std::array<uint8_t, 32>;

// The settings record, fields in the documented order, plus what Build prepares.
struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("transport.internet.tls.Config");
  std::vector<CertificateConfig> Certificate;
  std::string ServerName;
  std::vector<std::string> NextProtocol;
  bool EnableSessionResumption = false;
  bool DisableSystemRoot = false;
  std::string MinVersion;
  std::string MaxVersion;
  std::string CipherSuites;
  std::string Fingerprint;  // lower-cased
  bool RejectUnknownSni = false;
  std::string MasterKeyLog;
  std::vector<std::string> CurvePreferences;
  std::vector<std::string> VerifyPeerCertByName;
  Bytes EchServerKeys;
  std::string EchConfigList;
  std::string EchSocketSettings;  // the "echSockopt" object as JSON text (socket settings of the dialer)
  std::vector<Sha256Value> PinnedPeerCertSha256;

  // Prepared by Build.
  std::shared_ptr<const TrustStore> roots;  // nullptr: the system roots (or the library default)
  ShapePtr shape;                           // nullptr: the plain libssl client
  std::shared_ptr<KeyLog> key_log;
  Bytes ech_config_list;                    // decoded Base64 list (empty with a DNS source)
  std::string ech_dns_server;               // the server of a "://" source
  std::string ech_dns_name;                 // the name to ask for (empty: the server name)
  // "echSockopt" built into the dialer's socket settings (a transport::internet::SocketConfig) by
  // the security layer's builder, which knows that type; null when not given.
  std::shared_ptr<const transport::internet::SocketConfig> ech_sockopt;
  std::vector<uint16_t> curve_ids;          // known curve names as group code points
  uint16_t min_version = 0, max_version = 0;
};

// The JSON as written.
struct TlsSettingsJson {
  std::string ServerName;
  std::vector<std::string> ALPN;
  std::string Fingerprint;
  std::string PinnedPeerCertSha256;
  std::string VerifyPeerCertByName;
  bool AllowInsecure = false;
  struct Cert {
    std::string CertFile;
    std::vector<std::string> CertStr;
    std::string KeyFile;
    std::vector<std::string> KeyStr;
    std::string Usage;
    uint64_t OcspStapling = 0;
    bool OneTimeLoading = false;
    bool BuildChain = false;
  };
  std::vector<Cert> Certs;
  bool DisableSystemRoot = false;
  bool EnableSessionResumption = false;
  std::string MinVersion, MaxVersion, CipherSuites;
  std::vector<std::string> CurvePreferences;
  std::string MasterKeyLog;
  bool RejectUnknownSNI = false;
  std::string EchServerKeys;
  std::string EchConfigList;
  std::optional<std::string> EchSockopt;  // JSON text

  Result<std::shared_ptr<const Config>> Build() const;
};

Result<TlsSettingsJson> ParseTlsSettings(const boost::json::value& v);

// A string list of the configuration document: an array of strings or one comma-separated text
// (an empty text is an empty list).
Result<std::vector<std::string>> JsonStringList(const boost::json::value& v, std::string_view key);

// Decodes the comma-separated SHA-256 list of "pinnedPeerCertSha256".
Result<std::vector<Sha256Value>> ParsePinnedSha256(std::string_view text);
// Splits a comma-separated list, trimming blanks and skipping empty items.
std::vector<std::string> SplitList(std::string_view text);
// Standard Base64 (with padding).
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace kh::tls
