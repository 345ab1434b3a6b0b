// JSON text written by the daemon: the response lines of the control socket and the configuration
// document handed to the core after patching.
//
// Strings are escaped for safe embedding: '"', '\\' and control characters as usual, '<', '>' and
// '&' as \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and bytes that are
// not valid UTF-8 as \ufffd. Any JSON reader turns the text back into the same characters.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

#include "core/common/errors/result.h"

namespace kh::daemon {

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Compact JSON text of `v` with object members in ascending byte order of their keys. Integers
// are written exactly; other numbers in their shortest round-trip form, without exponent when
// 1e-6 <= |x| < 1e21 ("1", "0.5", "100000000000000000000"), else as "1e+21" or "1e-7". A value
// that is not finite cannot be written and fails with "unsupported value: ..." .
Result<std::string> MarshalSorted(const boost::json::value& v);

// Parses a whole JSON document (nesting up to `max_depth`). Empty input fails with "unexpected
// end of JSON input", other faults with the reader's description and the byte offset.
Result<boost::json::value> ParseJson(std::string_view text, int max_depth);

}  // namespace kh::daemon
