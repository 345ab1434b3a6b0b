// "realitySettings" of a client: the JSON form, its checks and the built configuration shared by
// the connections of one outbound.
//
// A REALITY client looks like a browser opening TLS 1.3 to some real website (the server name);
// the server's X25519 public key and a short ID let the REALITY server recognise it. Build
// prepares the browser shape and the key log, so a dial does no configuration work.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"
#include "core/core/config.h"
#include "core/transport/internet/tls/keylog.h"
#include "core/transport/internet/tls/shape.h"
#include "core/transport/internet/tls/verify.h"
#include "core/transport/internet/tls/wire.h"

namespace boost::json {
class value;
}

namespace kh::reality {

using tls::Bytes;
using tls::ByteView;

// The client settings record, fields in the documented order, plus what Build prepares.
struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("transport.internet.reality.Config");
  bool Show = false;
  std::string Fingerprint;  // lower-cased
  std::string ServerName;   // empty: the destination's address text
  std::array<uint8_t, 32> PublicKey{};
  std::array<uint8_t, 8> ShortId{};
  Bytes Mldsa65Verify;      // 1952 bytes, or empty
  std::string SpiderX;      // start path, control parameters removed
  // Five ranges [min, max]: padding cookie length, extra crawlers, requests per crawler, pause
  // between requests (ms), delay before an unverified dial fails (ms).
  std::array<int64_t, 10> SpiderY{};
  std::string MasterKeyLog;

  // Prepared by Build.
  tls::ShapePtr shape;
  std::shared_ptr<tls::KeyLog> key_log;
  // Anchors of the ordinary certificate check of a real website; nullptr: the system roots.
  std::shared_ptr<const tls::TrustStore> roots;
};

// The JSON as written.
struct RealitySettingsJson {
  bool Show = false;
  bool ServerForm = false;  // "target" or "dest" present
  std::string Fingerprint;
  std::string ServerName;
  std::vector<std::string> ServerNames;
  std::string PublicKey;
  std::string Password;
  std::string ShortId;
  std::vector<std::string> ShortIds;
  std::string Mldsa65Verify;
  std::string SpiderX;
  std::string MasterKeyLog;

  Result<std::shared_ptr<const Config>> Build() const;
};

Result<RealitySettingsJson> ParseRealitySettings(const boost::json::value& v);

// "spiderX" split into the stored path and the five ranges of its "p", "c", "t", "i", "r" query
// parameters ("a-b" or "a"; numbers that do not parse count as 0; absent is 0-0). The
// parameters are removed from the path; other query parameters stay as written.
struct SpiderSettings {
  std::string path;
  std::array<int64_t, 10> ranges{};
};
SpiderSettings ParseSpiderX(std::string_view spider_x);

// Unpadded URL-safe Base64; nothing for padding, characters outside the alphabet or a length no
// byte string encodes to.
std::optional<Bytes> DecodeBase64RawUrl(std::string_view text);

}  // namespace kh::reality
