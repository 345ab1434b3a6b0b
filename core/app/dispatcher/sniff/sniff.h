// Content sniffers: pure functions that look at the first bytes of a connection and name its
// protocol and, where the protocol carries one, the destination host name.
//
// Each sniffer answers one of four ways:
//   - a result (protocol name and domain, the domain possibly empty);
//   - need-more-data (`ErrProtoNeedMoreData()`): the bytes are of this protocol but end too soon;
//   - no-clue (`kh::ErrNoClue()`): too few bytes to decide either way;
//   - a definite error saying the bytes are not of this protocol.
// Every length and offset read from the bytes is checked against the bytes present before use.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/common/errors/result.h"

namespace kh::sniff {

// Codes of the sniffers' own outcomes, recognised by identity.
enum class errc {
  need_more_data = 1,  // "protocol matches, but need more data to complete sniffing"
};
const std::error_category& sniff_category();
inline std::error_code make_error_code(errc e) { return {static_cast<int>(e), sniff_category()}; }

// The shared need-more-data answer.
Error ErrProtoNeedMoreData();
inline bool IsNeedMoreData(const Error& e) { return e.Is(make_error_code(errc::need_more_data)); }
inline bool IsNoClue(const Error& e) { return e.Is(kh::errc::no_clue); }

class SniffResult {
 public:
  virtual ~SniffResult() = default;
  virtual std::string Protocol() const = 0;
  virtual std::string Domain() const = 0;
};

// The result of one content sniffer: a fixed protocol name and a domain.
class ContentResult final : public SniffResult {
 public:
  ContentResult(std::string protocol, std::string domain)
      : protocol_(std::move(protocol)), domain_(std::move(domain)) {}
  std::string Protocol() const override { return protocol_; }
  std::string Domain() const override { return domain_; }

 private:
  std::string protocol_;
  std::string domain_;
};

// A metadata result (from the fake DNS sniffer) joined with a content result: the content's
// protocol, the metadata's domain; the metadata's protocol is the one used to match domains.
class CompositeResult final : public SniffResult {
 public:
  CompositeResult(ContentResult metadata, ContentResult content)
      : metadata_(std::move(metadata)), content_(std::move(content)) {}
  std::string Protocol() const override { return content_.Protocol(); }
  std::string Domain() const override { return metadata_.Domain(); }
  std::string ProtocolForDomainResult() const { return metadata_.Protocol(); }

 private:
  ContentResult metadata_;
  ContentResult content_;
};

// A domain learnt from the fake DNS pool together with the content sniffer that matched.
class DNSThenOthersSniffResult final : public SniffResult {
 public:
  DNSThenOthersSniffResult(std::string domain, std::string content_protocol)
      : domain_(std::move(domain)), content_protocol_(std::move(content_protocol)) {}
  std::string Protocol() const override { return "fakedns+others"; }
  std::string Domain() const override { return domain_; }
  const std::string& ContentProtocol() const { return content_protocol_; }
  // True when `protocol` begins with the content sniffer's protocol name.
  bool IsProtoSubsetOf(std::string_view protocol) const {
    return protocol.substr(0, content_protocol_.size()) == content_protocol_;
  }

 private:
  std::string domain_;
  std::string content_protocol_;
};

// Header attributes the HTTP sniffer stores for routing when the connection has none yet.
using Attributes = std::map<std::string, std::string>;

// HTTP/1 request. `attributes`, when given and empty, receives every header (lower-cased key to
// trimmed value) plus ":method" and ":path" from a three-part request line.
Result<ContentResult> SniffHTTP(std::span<const uint8_t> data, Attributes* attributes = nullptr);

// TLS record carrying a ClientHello with a server name: protocol "tls".
Result<ContentResult> SniffTLS(std::span<const uint8_t> data);

// BitTorrent peer handshake: protocol "bittorrent", empty domain.
Result<ContentResult> SniffBitTorrent(std::span<const uint8_t> data);

// uTP packet header with a plausible timestamp: protocol "bittorrent", empty domain.
// `now_unix_micros` is the current time; the default reads the system clock.
Result<ContentResult> SniffUTP(std::span<const uint8_t> data, int64_t now_unix_micros = -1);

// QUIC Initial packets (version 1 or draft-29) carrying a ClientHello: protocol "quic".
Result<ContentResult> SniffQUIC(std::span<const uint8_t> data);

// The ClientHello parser shared by the TLS and QUIC sniffers: `hello` is one handshake message,
// starting with its 4-byte header (type 1, 24-bit length). Gives the server name.
Result<std::string> ParseClientHelloServerName(std::span<const uint8_t> hello);

// The uTP timestamp plausibility test: the 32-bit timestamp is taken as the low 32 bits of a
// Unix time in microseconds, placed in the 2^32 µs window nearest to `now_unix_micros`; it passes
// when it lies within 24 hours of now (the window is about 71.6 minutes wide, so every
// timestamp passes this; the test exists to keep the check in one place).
bool UTPTimestampPlausible(uint32_t timestamp_micros, int64_t now_unix_micros);

}  // namespace kh::sniff

template <>
struct std::is_error_code_enum<kh::sniff::errc> : std::true_type {};
