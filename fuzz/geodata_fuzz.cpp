// Rule-file entries and rule texts from hostile input.
//
// The first byte picks the code searched for; the rest is a whole rule file. The search must end
// with an entry or an error, never read or allocate past what the input holds, and whatever entry
// it returns must decode or fail cleanly. The same bytes are also decoded directly as one entry
// and parsed as rule texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/geodata/rulefile.h"
#include "core/common/geodata/rules.h"

using namespace kh::geodata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kCodes[] = {"CN", "A", "PRIVATE", "ZZ"};
  const std::string code = kCodes[data[0] % 4];
  std::span<const uint8_t> file(data + 1, size - 1);

  for (bool want_body : {false, true}) {
    MemorySource source(file);
    auto entry = FindCode(source, code, want_body);
    if (entry.ok() && want_body) {
      if (entry->size() > file.size()) __builtin_trap();
      (void)DecodeGeoSite(*entry);
      (void)DecodeGeoIP(*entry);
    }
  }
  (void)DecodeGeoSite(file);
  (void)DecodeGeoIP(file);

  // Rule texts: one per line. File rules fail at the file lookup (no asset directory here).
  std::vector<std::string> texts;
  std::string cur;
  for (uint8_t b : file) {
    if (b == '\n') {
      texts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(b));
    }
  }
  texts.push_back(std::move(cur));
  (void)ParseIPRules(texts);
  for (const auto& t : texts) (void)ParseDomainRule(t, kh::strmatcher::Type::Substr);
  return 0;
}
