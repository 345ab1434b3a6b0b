// The configuration loader on hostile documents (subscriptions hand the daemon whole documents).
//
// Every protocol, section, typed object and the stream settings have a test record registered,
// so that the detours' builds and the sections' decoding run too. Loading must end with a Config
// or an error: no crash, no read past the input, no allocation out of proportion to it. The
// log masker, which rewrites texts from the network, and the mask parser get the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/app/log/logger.h"
#include "core/app/policy/manager.h"
#include "core/common/log/log.h"
#include "core/infra/conf/loader.h"
#include "core/infra/conf/strip.h"
#include "core/infra/conf/testing.h"
#include "fuzz/fuzz_util.h"

using namespace kh;

namespace {

void RegisterEverything() {
  fuzz::SilenceLogs();
  using conf::testing::TestRecord;
  // The "log" and "policy" sections are read by their own modules' records.
  (void)app::log::RegisterLogger();
  (void)app::policy::RegisterPolicy();
  for (auto* reg : {&conf::InboundConfigs(), &conf::OutboundConfigs(), &conf::SectionConfigs(), &conf::BlockResponseConfigs(),
                    &conf::BalancerStrategyConfigs(), &conf::TcpHeaderConfigs(), &conf::StreamMaskConfigs(),
                    &conf::DatagramMaskConfigs()}) {
    for (const auto& name : reg->Names())
      if (!reg->IsImplemented(name)) (void)reg->Register(name, [name] { return std::make_unique<TestRecord>(name); });
  }
  (void)conf::RegisterStreamSettings([] { return std::make_unique<conf::testing::TestStreamRecord>(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (RegisterEverything(), true);
  (void)once;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)conf::LoadJsonLenient(text);
  (void)conf::LoadJsonStrict(text);
  if (conf::StripComments(text).size() > size + 1) __builtin_trap();

  if (size > 0) {
    app::log::MaskWidths w{(data[0] % 5) * 8, data[0] % 129};
    if (app::log::MaskText(text, w).size() > 16 * size + 16) __builtin_trap();
    (void)app::log::ParseMaskAddress(text.substr(0, 16));
  }
  return 0;
}
