// The HTTPUpgrade answer reader against a hostile server: the input (after its first byte) is
// everything the server sends, cut into reads of a size the first byte picks. The stream must
// either refuse the answer or deliver exactly the bytes after its blank line, in order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/transport/internet/httpupgrade/httpupgrade.h"
#include "fuzz/script_stream.h"

using namespace kh;
namespace asio = boost::asio;

namespace {


int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  const size_t step = 1 + static_cast<size_t>(data[0]) * 8;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  auto s = httpupgrade::NewUpgradedStream(fuzz::ScriptStream(io, std::span(data + 1, size - 1), step, true));
  asio::co_spawn(io, [&]() -> Task<void> {
    std::string got;
    char buf[7];
    bool accepted = false;
    for (;;) {
      auto n = co_await s->read_some(asio::buffer(buf));
      if (!n) break;
      accepted = true;
      got.append(buf, *n);
    }
    if (!accepted) co_return;
    // What came after the head, exactly.
    size_t end = wire.find("\r\n\r\n");
    if (end == std::string_view::npos || wire.substr(end + 4) != got) __builtin_trap();
  }, asio::detached);
  io.run();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
