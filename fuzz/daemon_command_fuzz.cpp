// Command lines from the control socket: decoding never fails unsafely, and whatever the daemon
// writes back about a command is valid JSON that reads back as the same text.
#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto cmd = kh::daemon::DecodeCommand(line);
  kh::daemon::response r;
  r.Status = "error";
  r.Message = cmd.ok() ? "unknown command: " + cmd->Cmd : "invalid command: " + cmd.error().String();
  r.ObservatoryStatus.push_back({cmd.ok() ? cmd->TunName : "", true, -1, cmd.ok() ? cmd->Config : "", 1, 0});
  std::string out = kh::daemon::EncodeResponse(r);
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec) std::abort();
  // Texts that are valid UTF-8 come back unchanged (decoded command fields always are).
  if (cmd.ok() && std::string_view(v.at("message").as_string()) != r.Message) std::abort();
  return 0;
}
