// The REALITY client's parsers of outside text: the keys' unpadded Base64, the spider's start
// path with its parameters (from share links and documents) and the links of the pages the
// spider fetches from a website, with the path-set update.
//
// The first byte picks the parser; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transport/internet/reality/config.h"
#include "core/transport/internet/reality/spider.h"

using namespace kh::reality;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto key = DecodeBase64RawUrl(in);
      if (key && key->size() > in.size()) __builtin_trap();
      break;
    }
    case 1: {
      auto s = ParseSpiderX(in);
      if (s.path.size() > in.size()) __builtin_trap();
      break;
    }
    case 2: {
      static PathSets sets;
      auto hrefs = ExtractHrefs(in);
      if (hrefs.size() > kMaxHrefsPerPage) __builtin_trap();
      sets.Add("site.test", hrefs);
      // However many pages come, the set stays within its bounds.
      if (sets.Size("site.test") > kMaxSpiderPaths) __builtin_trap();
      if (sets.Pick("site.test", "/").size() > kMaxSpiderPathLength) __builtin_trap();
      break;
    }
  }
  return 0;
}
