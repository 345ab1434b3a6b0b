// String matchers for domain rules.
//
// Four kinds of pattern exist: full (the name equals the pattern), domain (the name equals the
// pattern or ends with "." followed by it), substring (the name contains the pattern) and
// regular expression (the expression finds a match anywhere in the name, RE2 syntax, no implicit
// anchoring). Every pattern carries a 32-bit value, in practice the position of the rule it came
// from, and matching returns the values of the patterns that hit.
//
// Patterns other than expressions are lower-cased when added; callers lower-case the names they
// match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kh::strmatcher {

// The kinds, numbered as in the rule files.
enum class Type : int32_t { Substr = 0, Regex = 1, Domain = 2, Full = 3 };

// "Substr", "Regex", "Domain", "Full"; the decimal number for any other value.
std::string TypeName(Type t);

// ASCII lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

inline constexpr std::string_view kCaller = "common/strmatcher";

}  // namespace kh::strmatcher
