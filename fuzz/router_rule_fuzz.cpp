// Routing sections from hostile documents: decoding, rule parsing and building every rule's
// conditions (matchers, expressions, port lists) must end in a Config or an error, never a
// crash or a read past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/app/router/condition.h"
#include "core/app/router/conf.h"
#include "fuzz/fuzz_util.h"

using namespace kh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  auto config = app::router::ConfigFromJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  for (const auto& rule : (*config)->rule) (void)app::router::BuildConditions(rule);
  return 0;
}
