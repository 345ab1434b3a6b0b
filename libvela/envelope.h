// The text form of libVela.so's calls: every argument and every result is standard Base64
// (padded) of UTF-8; a result decodes to the envelope {"success": bool, "data": ..., "error": text}.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

#include "core/common/errors/result.h"

namespace kh::vela {

inline constexpr size_t kMaxArgument = 8u << 20;  // bytes of one Base64 argument

std::string EncodeBase64(std::string_view bytes);
// Standard alphabet with padding, nothing else (no blanks, no line breaks).
Result<std::string> DecodeBase64(std::string_view text);

// Base64 of {"success": true, "data": data, "error": ""}.
std::string SuccessEnvelope(const boost::json::value& data);
// Base64 of {"success": true, "data": data, "error": error}: a call that ran and reports a failed
// outcome in its data (a latency of -1) together with the reason.
std::string OutcomeEnvelope(const boost::json::value& data, std::string_view error);
// Base64 of {"success": false, "data": null, "error": error}.
std::string FailureEnvelope(std::string_view error);

// A copy of `text` in memory from malloc, NUL-terminated, for the caller to free; null only when
// memory is exhausted.
char* ToMallocString(const std::string& text);

}  // namespace kh::vela
