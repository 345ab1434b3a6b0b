// Decoders of the system resolver's answers for SRV and TXT records, and the "host:port" split of
// a TXT record. Plain functions over bytes and text (no I/O), so that they can be fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::transport::internet {

struct SrvRecord {
  std::string Target;  // host name as in the record, with its trailing dot
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

// Decodes a DNS response message (as res_nquery gives it) into the answer section's records of
// the type; records of other types and classes are skipped. A malformed message is an error.
Result<std::vector<SrvRecord>> ParseSrvAnswer(std::span<const uint8_t> message);
// Each TXT record is the concatenation of its character strings.
Result<std::vector<std::string>> ParseTxtAnswer(std::span<const uint8_t> message);

// Splits "host:port" or "[v6]:port"; nothing when the text has no port part.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text);

}  // namespace kh::transport::internet
