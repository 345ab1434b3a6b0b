// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/log/log.h"
#include "core/common/task/task.h"
#include "core/core/features/routing.h"

namespace kh::fuzz {

// Drops every log message: warnings about hostile inputs are not wanted on the fuzzer's output.
// Safe to call on every input; registers the handler once.
inline void SilenceLogs() {
  struct Silent : log::Handler {
    void Handle(std::unique_ptr<log::Message>) override {}
  };
  static const bool once = (log::RegisterHandler(std::make_shared<Silent>()), true);
  (void)once;
}

// Cuts the input into pieces at every 0xff 0x00 pair (the pair itself is dropped), so that one
// input can hold several packets, datagrams or answers. Always at least one piece.
inline std::vector<std::vector<uint8_t>> SplitPieces(std::span<const uint8_t> in) {
  std::vector<std::vector<uint8_t>> pieces(1);
  for (size_t i = 0; i < in.size(); ++i) {
    if (i + 1 < in.size() && in[i] == 0xff && in[i + 1] == 0x00) {
      pieces.emplace_back();
      ++i;
      continue;
    }
    pieces.back().push_back(in[i]);
  }
  return pieces;
}

// A dispatcher whose flows a target plays itself (Dispatch); the rest is unused.
class PlayedDispatcher : public core::routing::Dispatcher {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<void>> DispatchLink(kh::Context, net::Destination, pipe::Link) override {
    co_return Error::New("fuzz", "not used");
  }
};

}  // namespace kh::fuzz
