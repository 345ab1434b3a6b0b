// The head reader of the HTTP header disguise: kept apart from the stream code so that its fuzz
// target builds without Asio.
#include "core/transport/internet/tcp/http_header.h"

namespace kh::tcp {

namespace {
constexpr std::string_view kComponent = "transport/internet/headers/http";
}

Result<size_t> HeadReader::Feed(std::span<const uint8_t> data) {
  size_t used = 0;
  while (used < data.size() && !done_) {
    head_.push_back(static_cast<char>(data[used++]));
    if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) done_ = true;
    else if (head_.size() >= kMaxHead) return Error::New(kComponent, "HTTP header too long");
  }
  return used;
}

}  // namespace kh::tcp
