/*
 * Converts user IDs between text and 16 bytes, and builds a MemoryAccount from a configured
 * Account. AsAccount gets the ID through ParseID and wraps its error on failure. IDString writes
 * the dashed lowercase form, which ParseID reads back to the same bytes.
 */
#include "core/proxy/vless/account.h"

#include <fmt/format.h>

#include "core/common/crypto/uuid.h"

namespace kh::vless {

namespace {

Error InvalidUUID(std::string_view text) { return Error::New(kCaller, "invalid UUID: ", text); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<ID> ParseID(std::string_view text) {
  const size_t n = text.size();
  // Text of 1 to 30 bytes is a name to derive an ID from, not hex; empty text and 31 bytes are
  // rejected below.
  if (n >= 1 && n <= 30) return crypto::UuidV5Zero(text);
  if (n < 32 || n > 36) return InvalidUUID(text);

  ID id{};
  size_t pos = 0;
  size_t out = 0;
  // Group sizes count hex digits, 32 in all; the dash before a group is optional.
  for (size_t group : {8, 4, 4, 4, 12}) {
    if (pos < n && text[pos] == '-') ++pos;
    if (n - pos < group) return InvalidUUID(text);
    for (size_t i = 0; i < group; i += 2) {
      int hi = HexValue(text[pos + i]);
      int lo = HexValue(text[pos + i + 1]);
      if (hi < 0 || lo < 0) {
        char bad = hi < 0 ? text[pos + i] : text[pos + i + 1];
        return Error::New(kCaller, fmt::format("invalid hexadecimal byte 0x{:02x} in UUID", static_cast<uint8_t>(bad)));
      }
      // For example, "af" gives 10 << 4 | 15 = 0xaf.
      id[out++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    pos += group;
  }
  return id;
}

std::string IDString(const ID& id) {
  std::string s;
  s.reserve(36);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[id[i] >> 4]);
    s.push_back(kDigits[id[i] & 0x0F]);
  }
  return s;
}

Result<MemoryAccount> AsAccount(const Account& a) {
  auto id = ParseID(a.Id);
  if (!id) return Error::New(kCaller, "failed to parse ID").Base(id.error()).AtError();
  MemoryAccount m;
  m.ID = *id;
  m.Flow = a.Flow;
  m.Encryption = a.Encryption;
  m.XorMode = a.XorMode;
  m.Seconds = a.Seconds;
  m.Padding = a.Padding;
  m.Reverse = a.Reverse;
  m.Testpre = a.Testpre;
  // Fewer than four seeds leave Testseed at its initial value; those past the fourth are ignored.
  if (a.Testseed.size() >= 4) {
    for (size_t i = 0; i < 4; ++i) m.Testseed[i] = a.Testseed[i];
  }
  return m;
}

}  // namespace kh::vless
