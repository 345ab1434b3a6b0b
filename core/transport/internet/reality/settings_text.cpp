#include <openssl/evp.h>

#include <charconv>

#include "core/transport/internet/reality/config.h"

// The text forms of the settings that come from share links and documents: the keys' Base64 and
// the spider's start path with its control parameters.
namespace kh::reality {

namespace {

int64_t ParseNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// "a-b" or "a" (meaning a-a). The separator is the first "-" after the first character, so a
// leading minus sign stays with the first number.
std::pair<int64_t, int64_t> ParseRange(std::string_view s) {
  size_t dash = s.size() > 1 ? s.find('-', 1) : std::string_view::npos;
  if (dash == std::string_view::npos) {
    int64_t v = ParseNumber(s);
    return {v, v};
  }
  return {ParseNumber(s.substr(0, dash)), ParseNumber(s.substr(dash + 1))};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query key ("+" is a blank there).
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<Bytes> DecodeBase64RawUrl(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std64;
  std64.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    std64 += c;
  }
  const size_t pad = (4 - std64.size() % 4) % 4;
  std64.append(pad, '=');
  Bytes out(std64.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(std64.data()), static_cast<int>(std64.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

SpiderSettings ParseSpiderX(std::string_view spider_x) {
  SpiderSettings s;
  std::string_view rest = spider_x, fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    s.path = std::string(spider_x);
    return s;
  }
  static constexpr std::string_view kKeys[] = {"p", "c", "t", "i", "r"};
  std::string kept;
  std::string_view query = rest.substr(q + 1);
  bool seen[5] = {};
  while (true) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string key = QueryUnescape(item.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : QueryUnescape(item.substr(eq + 1));
      int index = -1;
      for (int i = 0; i < 5; ++i)
        if (key == kKeys[i]) index = i;
      if (index >= 0) {
        // The first value of a parameter counts, as a URL query's Get gives it.
        if (!seen[index]) {
          auto [a, b] = ParseRange(value);
          s.ranges[2 * index] = a;
          s.ranges[2 * index + 1] = b;
          seen[index] = true;
        }
      } else {
        if (!kept.empty()) kept += '&';
        kept += item;
      }
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  s.path = std::string(rest.substr(0, q));
  if (!kept.empty()) s.path += "?" + kept;
  s.path += fragment;
  return s;
}

}  // namespace kh::reality
