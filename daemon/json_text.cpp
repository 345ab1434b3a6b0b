#include "daemon/json_text.h"

#include <boost/json/error.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace kh::daemon {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendDouble(std::string& out, double d) {
  char buf[64];
  double a = std::fabs(d);
  auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                    : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  std::string text(buf, end);
  if (format == std::chars_format::scientific) {
    // A negative two-digit exponent loses its leading zero: "1e-07" -> "1e-7".
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
}

Result<void> Write(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return {};
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); return {};
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); return {};
    case boost::json::kind::double_: {
      double d = v.get_double();
      if (!std::isfinite(d)) {
        return Error::New("", "unsupported value: ", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      }
      AppendDouble(out, d);
      return {};
    }
    case boost::json::kind::string: AppendJsonString(out, v.get_string()); return {};
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        KH_TRY(Write(out, e));
      }
      out += ']';
      return {};
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out += '{';
      bool first = true;
      for (auto* kv : members) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, kv->key());
        out += ':';
        KH_TRY(Write(out, kv->value()));
      }
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Result<std::string> MarshalSorted(const boost::json::value& v) {
  std::string out;
  KH_TRY(Write(out, v));
  return out;
}

Result<boost::json::value> ParseJson(std::string_view text, int max_depth) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (std::all_of(text.begin(), text.end(), space)) return Error::New("", "unexpected end of JSON input");
  boost::json::parse_options options;
  options.max_depth = static_cast<std::size_t>(max_depth);
  boost::json::parser parser({}, options);
  boost::system::error_code ec;
  size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && used < text.size() && !std::all_of(text.begin() + used, text.end(), space)) {
    return Error::New("", "invalid character after top-level value at offset ", used);
  }
  if (ec) return Error::New("", ec.message(), " at offset ", used);
  return parser.release();
}

}  // namespace kh::daemon
