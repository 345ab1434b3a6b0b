// The NSS key log ("masterKeyLog"): lines "LABEL <client random hex> <secret hex>" that tools
// such as Wireshark use to decrypt a captured session. The file holds secrets: it is created
// with mode 0600 and only appended to.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common/errors/result.h"
#include "core/transport/internet/tls/wire.h"

namespace kh::tls {

// Where a configured key-log path is opened: its final file-name component in the log directory
// (platform::PlaceConfinedFile, which logs a warning when the path was moved).
Result<std::string> ResolveKeyLogPath(std::string_view configured);

class KeyLog {
 public:
  ~KeyLog();
  // Opens (creating with mode 0600) the file at ResolveKeyLogPath for appending, through
  // platform::OpenConfinedFile. Shared per path within the process.
  static Result<std::shared_ptr<KeyLog>> Open(std::string_view configured_path);

  void Write(std::string_view label, ByteView client_random, ByteView secret);
  // Appends one line as given (a line feed is added).
  void WriteLine(std::string_view line);

 private:
  explicit KeyLog(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_;
};

}  // namespace kh::tls
